/*
 * Runs real commands through the coprocess calls and checks what they print, how they end and
 * which errno a refused or failed start leaves. Most tests go through run(), which opens a
 * command, drains its output and closes it. Tests that change PATH, the user or the current
 * directory do so inside run_child, so the test process keeps its own. Several expect to start as
 * root, as SafeDir creates its directory under /run.
 */
#include "coproc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "capture.h"
#include "sigq.h"

using namespace sup;
using test::SafeDir;

namespace {

std::string read_all(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n;
	// A signal may interrupt the read; only end of file or another error ends the loop.
	while ((n = read(fd, buf, sizeof buf)) > 0 || (n == -1 && errno == EINTR))
		if (n > 0)
			text.append(buf, size_t(n));
	return text;
}

// When the open fails, status stays -1 and error says why.
struct Finished {
	int status = -1;
	int error = 0; // the open's errno when it failed
	std::string out, err;
};

Finished run(const char *command, char *const *argv, char *const *envp = nullptr,
	CoprocAction action = nullptr)
{
	Finished r;
	int in = -1, out = -1, err = -1;
	pid_t pid = coproc_open(&in, &out, &err, command, argv, envp, action, nullptr);
	if (pid == -1) {
		r.error = errno;
		return r;
	}
	// Closed first so that a command reading its input sees end of file; the -1 set next tells
	// coproc_close there is nothing left to close.
	close(in);
	in = -1;
	// Output is drained to its end before the error stream is touched, so a command run here must
	// not write more to descriptor 2 than a pipe holds, or both sides would wait for each other.
	r.out = read_all(out);
	r.err = read_all(err);
	int status = coproc_close(pid, &in, &out, &err);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return r;
}

void mark_child(void *)
{
	// With a null envp the command inherits the environment, so the script can see this variable.
	setenv("MARKED_BY_ACTION", "yes", 1);
}

} // namespace

TEST(Coproc, TheCommandDecidesWhetherAVectorGoesWithIt)
{
	char ls[] = "ls", l[] = "-l", date[] = "date";
	char *argv[] = {ls, l, nullptr};
	char *date_argv[] = {date, nullptr};
	int in, out, err;
	// "ls -l" has a blank and is therefore a shell line, which takes no vector; "date" is a single
	// word, which needs one; a vector without a command is nothing to run.
	struct Case {
		const char *command;
		char *const *argv;
	} refused[] = {{"ls -l", argv}, {"date", nullptr}, {nullptr, date_argv}};
	for (const Case &c : refused) {
		errno = 0;
		EXPECT_EQ(coproc_open(&in, &out, &err, c.command, c.argv, nullptr, nullptr,
				      nullptr),
			  -1);
		EXPECT_EQ(errno, EINVAL);
	}
	errno = 0;
	EXPECT_EQ(coproc_open(nullptr, &out, &err, "date", date_argv, nullptr, nullptr,
			      nullptr),
		  -1);
	EXPECT_EQ(errno, EINVAL);

	// A command line goes to the shell.
	Finished r = run("echo $0 \"$1\"; echo oops >&2; exit 3", nullptr);
	// The shell line gets no arguments: $0 is "sh" and $1 is empty, which leaves the blank between
	// them.
	EXPECT_EQ(r.out, "sh \n");
	EXPECT_EQ(r.err, "oops\n");
	EXPECT_EQ(r.status, 3);
}

TEST(Coproc, ProgramsGetTheirVectorEnvironmentAndAction)
{
	char env[] = "env";
	char *argv[] = {env, nullptr};
	char a[] = "A=1";
	char *envp[] = {a, nullptr};
	Finished r = run("env", argv, envp);
	// env prints its whole environment, so this also shows that nothing was inherited beside the
	// given vector.
	EXPECT_EQ(r.out, "A=1\n");
	EXPECT_EQ(r.status, 0);

	char sh[] = "sh", c[] = "-c", script[] = "echo ${MARKED_BY_ACTION-no}";
	char *sh_argv[] = {sh, c, script, nullptr};
	r = run("/bin/sh", sh_argv, nullptr, mark_child);
	EXPECT_EQ(r.out, "yes\n");
}

// A child that cannot execute the command fails the open with its errno,
// on pipes and on a terminal alike, and is reaped.
TEST(Coproc, ACommandThatCannotBeExecutedFailsTheOpen)
{
	SafeDir dir;
	test::write_file(dir / "noexec", "echo hi\n", 0644);
	test::write_file(dir / "badinterp", "#!/nonexistent/interpreter\n", 0755);
	// The second file lacks the execute bit. The third may be executed, but the interpreter it
	// names is missing, which the kernel reports as ENOENT although the file itself exists.
	struct Case {
		std::string path;
		int error;
	} cases[] = {
		{"/nonexistent/program", ENOENT},
		{dir / "noexec", EACCES},
		{dir / "badinterp", ENOENT},
		{dir.path, EACCES}, // a directory
	};
	for (const Case &c : cases) {
		char *argv[] = {const_cast<char *>(c.path.c_str()), nullptr};
		int in = -1, out = -1, err = -1, user = -1;
		char name[64];
		errno = 0;
		EXPECT_EQ(coproc_open(&in, &out, &err, c.path.c_str(), argv, nullptr, nullptr,
				      nullptr),
			  -1);
		EXPECT_EQ(errno, c.error) << c.path;
		// A failed open leaves the caller's descriptor variables untouched.
		EXPECT_EQ(in, -1) << c.path;
		errno = 0;
		EXPECT_EQ(coproc_pty_open(&user, name, sizeof name, nullptr, nullptr,
					  c.path.c_str(), argv, nullptr, nullptr, nullptr),
			  -1);
		EXPECT_EQ(errno, c.error) << c.path << " on a terminal";
		EXPECT_EQ(user, -1) << c.path;
		errno = 0;
		// Waits for any child at all: ECHILD shows that both failed opens reaped theirs.
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.path; // nothing left
		EXPECT_EQ(errno, ECHILD);
	}
}

TEST(Coproc, FilesTheKernelWillNotRunGoToTheShell)
{
	SafeDir dir;
	std::string script = dir / "script";
	// Without a "#!" line the kernel refuses the file with ENOEXEC, and the shell has to read it.
	// The shell then sees the script's path as $0 in place of argv[0], and x and y as its two
	// arguments.
	test::write_file(script, "echo \"$0|$1|$2|$#\"\n", 0755);
	char first[] = "ignored", x[] = "x", y[] = "y";
	char *argv[] = {first, x, y, nullptr};
	Finished r = run(script.c_str(), argv);
	EXPECT_EQ(r.out, script + "|x|y|2\n");

	// Found by the search too.
	test::ChildResult child = test::run_child([&] {
		setenv("PATH", dir.path.c_str(), 1);
		Finished s = run("script", argv);
		printf("%s", s.out.c_str());
	});
	EXPECT_EQ(child.out, script + "|x|y|2\n");
}

TEST(Coproc, SearchOrderOfThePath)
{
	SafeDir dir;
	mkdir((dir / "cwd").c_str(), 0755);
	mkdir((dir / "bin").c_str(), 0755);
	test::write_file(dir / "cwd/prog", "#!/bin/sh\necho cwd\n", 0755);
	test::write_file(dir / "bin/prog", "#!/bin/sh\necho bin\n", 0755);
	// An element whose candidate would not fit in 512 bytes is skipped,
	// even though the program is there.
	std::string deep = dir.path;
	// Pads the path to exactly 507 characters; "/prog" brings it to 512. From the 16 of the
	// SafeDir path it goes 117, 218, 319, 420, and the last turn adds a slash and 86 letters.
	// Directory names stay within 100 letters because a single name may not exceed 255.
	while (deep.size() < 507)
		deep += "/" + std::string(std::min<size_t>(100, 506 - deep.size()), 'd');
	std::string mkdirs = "mkdir -p '" + deep + "'";
	ASSERT_EQ(system(mkdirs.c_str()), 0);
	test::write_file(deep + "/prog", "#!/bin/sh\necho deep\n", 0755);
	ASSERT_EQ((deep + "/prog").size(), 512u); // one more than fits with its NUL

	char prog[] = "prog";
	char *argv[] = {prog, nullptr};
	// BIN and DEEP stand for the real directories, filled in by the child. An empty element, as in
	// "::" or a trailing colon, means the current directory, for root as well; only with PATH
	// unset does root not look there. Status -1 means that the open failed.
	struct Case {
		const char *path; // null: unset
		bool root;
		std::string out;
		int status;
	} cases[] = {
		{nullptr, false, "cwd\n", 0},
		// Root does not look in the current directory: nothing to run.
		{nullptr, true, "", -1},
		{"/nonexistent::BIN", true, "cwd\n", 0},
		{"BIN:", false, "bin\n", 0},
		{"DEEP:BIN", true, "bin\n", 0},
	};
	for (const Case &c : cases) {
		test::ChildResult child = test::run_child([&] {
			if (chdir((dir / "cwd").c_str()) != 0)
				return;
			if (c.path) {
				std::string path = c.path;
				for (auto [from, to] : {std::pair<std::string, std::string>{"BIN", dir / "bin"},
							{"DEEP", deep}}) {
					size_t at = path.find(from);
					if (at != std::string::npos)
						path.replace(at, from.size(), to);
				}
				setenv("PATH", path.c_str(), 1);
			} else {
				unsetenv("PATH");
			}
			// The group goes first: once the user is no longer root, setgid would be refused. A
			// failure prints nothing, so the comparison below fails too.
			if (!c.root && (setgid(65534) != 0 || setuid(65534) != 0))
				return;
			Finished r = run("prog", argv);
			// Output and status travel as one text, such as "cwd\n0".
			printf("%s%d", r.out.c_str(), r.status);
		});
		EXPECT_EQ(child.out, c.out + std::to_string(c.status))
			<< (c.path ? c.path : "unset") << (c.root ? " as root" : "");
	}
}

TEST(Coproc, CloseRefusesPidZeroAndClosesNothingTwice)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	int a = fds[0], b = fds[1];
	errno = 0;
	EXPECT_EQ(coproc_close(0, &a, &b, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	// The refusal comes before any closing, so the caller's descriptor is still open.
	EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
	close(fds[0]);
	close(fds[1]);

	int in, out, err;
	char sleep_[] = "sleep", seconds[] = "30";
	char *argv[] = {sleep_, seconds, nullptr};
	pid_t pid = coproc_open(&in, &out, &err, "sleep", argv, nullptr, nullptr, nullptr);
	ASSERT_GT(pid, 0);
	// A handler that does nothing still interrupts the wait for the 30-second sleep; with SIG_IGN
	// the alarm would go unnoticed.
	auto ignore = [](int) {};
	sigq_set_handler(SIGALRM, 0, ignore);
	alarm(1);
	errno = 0;
	EXPECT_EQ(coproc_close(pid, &in, &out, &err), -1);
	EXPECT_EQ(errno, EINTR);
	// The descriptors are closed and set to -1 although the wait was interrupted, so the same call
	// can be repeated just to collect the child.
	EXPECT_EQ(in, -1);
	EXPECT_EQ(out, -1);
	EXPECT_EQ(err, -1);
	// Whatever now holds those numbers is not closed by the second call.
	int reused = open("/dev/null", O_RDONLY);
	kill(pid, SIGKILL);
	int status = coproc_close(pid, &in, &out, &err);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	// open takes the lowest free number, which may be one that the first call closed; it must
	// survive the second.
	EXPECT_NE(fcntl(reused, F_GETFD), -1);
	close(reused);
	sigq_set_handler(SIGALRM, 0, SIG_DFL);
}
