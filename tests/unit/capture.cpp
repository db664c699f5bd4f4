/*
 * Gives the unit tests ways to observe code from outside: a channel that records into a Sink,
 * whole-file reads and writes, and forked children. run_child captures a child's two output
 * streams in temporary files and returns them with its status once it has ended. PidfileHolder
 * instead keeps its child alive, paused, until end() or the destructor kills and reaps it.
 */
#include "capture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dmn.h"
#include "ident.h"

namespace test {

namespace {

void sink_write(void *state, const char *text, size_t length)
{
	Sink *sink = static_cast<Sink *>(state);
	sink->text.append(text, length);
	++sink->writes;
}

void sink_release(void *state)
{
	++static_cast<Sink *>(state)->releases;
}

std::string temp_path()
{
	char path[] = "/tmp/unit-XXXXXX";
	int fd = mkstemp(path);
	if (fd != -1)
		close(fd);
	return path;
}

} // namespace

sup::MessageChannel *sink_channel(Sink *sink)
{
	// The channel only points at sink, so the sink must outlive it.
	auto *channel = static_cast<sup::MessageChannel *>(
		malloc(sizeof(sup::MessageChannel)));
	*channel = sup::MessageChannel{sup::ChannelKind::fd, sink_write, sink,
				       sink_release};
	return channel;
}

std::string read_file(const std::string &path)
{
	std::string text;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	fclose(f);
	return text;
}

void write_file(const std::string &path, const std::string &text, int mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd == -1)
		return;
	ssize_t ignored = write(fd, text.data(), text.size());
	(void)ignored;
	// The umask trims the mode given to open, and a file that already exists keeps its old one;
	// this sets exactly what the test asked for.
	fchmod(fd, static_cast<mode_t>(mode));
	close(fd);
}

SafeDir::SafeDir()
{
	char tmpl[] = "/run/unit-XXXXXX";
	path = mkdtemp(tmpl) ? tmpl : "";
	// mkdtemp makes the directory 0700; a child that has given up root must still be able to enter
	// it.
	chmod(path.c_str(), 0755);
}

SafeDir::~SafeDir()
{
	if (!path.empty()) {
		std::string cmd = "rm -rf '" + path + "'";
		int ignored = system(cmd.c_str());
		(void)ignored;
	}
}

ChildResult run_child(const std::function<void()> &fn)
{
	std::string out_path = temp_path();
	std::string err_path = temp_path();
	// Text still buffered here would be copied by fork and written a second time, into the child's
	// captured output.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(out, 1);
		dup2(err, 2);
		sup::ident_init_destinations();
		fn();
		fflush(nullptr);
		// _exit skips the test runner's exit handlers and static destructors, but also stdio's
		// flush, hence the explicit one before it.
		_exit(0);
	}
	ChildResult result;
	int status = 0;
	waitpid(pid, &status, 0);
	// For example, exit 3 gives 3 and a death by SIGKILL (9) gives 137.
	result.status = WIFEXITED(status) ? WEXITSTATUS(status)
					  : 128 + WTERMSIG(status);
	result.out = read_file(out_path);
	result.err = read_file(err_path);
	unlink(out_path.c_str());
	unlink(err_path.c_str());
	return result;
}

PidfileHolder::PidfileHolder(const std::string &path)
{
	int ready[2];
	if (pipe(ready) == -1)
		return;
	pid = fork();
	if (pid == 0) {
		char ok = sup::dmn_pidfile(path.c_str()) == 0 ? 'y' : 'n';
		if (write(ready[1], &ok, 1) != 1)
			_exit(2);
		for (;;)
			pause();
	}
	char ok = 'n';
	// Blocks until the child has tried for the pidfile, so a test that sees a positive pid knows
	// it is already held.
	if (read(ready[0], &ok, 1) != 1 || ok != 'y')
		pid = -1;
	close(ready[0]);
	close(ready[1]);
}

int PidfileHolder::end(int signo)
{
	int status = 0;
	kill(pid, signo);
	waitpid(pid, &status, 0);
	// The number may be reused once the child is reaped; -1 keeps the destructor from signalling
	// it.
	pid = -1;
	return status;
}

PidfileHolder::~PidfileHolder()
{
	if (pid > 0)
		end();
}

} // namespace test
