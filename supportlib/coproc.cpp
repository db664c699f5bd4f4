#include "coproc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag.h"
#include "fileio.h"
#include "tty.h"

extern char **environ;

namespace sup {

namespace {

constexpr const char *shell = "/bin/sh";

bool holds_metachars(const char *command)
{
	return command[strcspn(command, coproc_shell_metachars)] != '\0';
}

// A shell command line takes no argument vector; a program needs one.
bool command_fits(const char *command, char *const *argv)
{
	return holds_metachars(command) == (argv == nullptr);
}

char *const *environment(char *const *envp)
{
	return envp ? envp : environ;
}

void run_script(const char *path, char *const *argv, char *const *envp)
{
	char **script = coproc_script_argv(path, argv);
	if (!script)
		return;
	execve(shell, script, const_cast<char *const *>(environment(envp)));
	free(script);
}

void close_fd(int *fd)
{
	if (fd && *fd != -1) {
		close(*fd);
		*fd = -1;
	}
}

// A pipe that the child's exec closes: the parent goes on only once the
// child runs none of our code any more, so that nothing it still writes to
// our files between fork and exec comes after what we write.  A child that
// cannot execute the command writes its errno there before it ends.
bool open_exec_pipe(int (&p)[2])
{
	return pipe2(p, O_CLOEXEC) == 0;
}

// 0 once the child has executed the command; the child's errno when it
// could not.
int wait_for_exec(int (&p)[2])
{
	close(p[1]);
	int err = 0;
	ssize_t n;
	while ((n = read(p[0], &err, sizeof err)) == -1 && errno == EINTR) {
	}
	close(p[0]);
	return n == ssize_t(sizeof err) && err ? err : 0;
}

// In the child: the end of the exec pipe that tells the parent why the
// command was not started.
int child_exec_fd = -1;

// In the child: the command could not be started; the parent learns why.
[[noreturn]] void give_up(int exec_fd)
{
	int err = errno;
	if (fileio_write_all(exec_fd, &err, sizeof err) == -1) {
		// The parent learns of the failure from the exit alone.
	}
	_exit(1);
}

// In the child: runs the caller's action, which may give up through
// coproc_child_fail.
void run_action(CoprocAction action, void *data, int exec_fd)
{
	child_exec_fd = exec_fd;
	if (action)
		action(data);
}

int wait_for(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) == -1)
		return -1;
	return status;
}

} // namespace

const char *coproc_search_path()
{
	const char *path = getenv("PATH");
	if (path)
		return path;
	return geteuid() == 0 ? "/bin:/usr/bin" : ":/bin:/usr/bin";
}

char **coproc_script_argv(const char *path, char *const *argv)
{
	size_t n = 0;
	while (argv && argv[n])
		++n;
	char **script = static_cast<char **>(calloc(n + 2, sizeof(char *)));
	if (!script)
		return nullptr;
	script[0] = const_cast<char *>(shell);
	script[1] = const_cast<char *>(path);
	for (size_t i = 1; i < n; ++i)
		script[i + 1] = argv[i];
	return script;
}

void coproc_exec(const char *command, char *const *argv, char *const *envp)
{
	if (holds_metachars(command)) {
		char *const sh_argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
					 const_cast<char *>(command), nullptr};
		execve(shell, sh_argv, environment(envp));
		return;
	}
	coproc_exec_search(command, argv, envp);
}

bool coproc_next_candidate(const char **element, const char *command, char *candidate)
{
	while (*element) {
		const char *at = *element;
		size_t n = strcspn(at, ":");
		*element = at[n] ? at + n + 1 : nullptr;
		int len = snprintf(candidate, coproc_candidate_max, "%.*s%s%s", int(n), at,
				   n ? "/" : "", command);
		if (len >= 0 && size_t(len) < coproc_candidate_max)
			return true;
	}
	return false;
}

int coproc_runnable(const char *path)
{
	struct stat st;
	if (stat(path, &st) == -1)
		return errno == ENOENT ? 0 : -1;
	if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == -1)
		return 0;
	return 1;
}

void coproc_exec_search(const char *command, char *const *argv, char *const *envp)
{
	if (strchr(command, '/')) {
		execve(command, argv, environment(envp));
		if (errno == ENOEXEC)
			run_script(command, argv, envp);
		return;
	}
	const char *element = coproc_search_path();
	char candidate[coproc_candidate_max];
	while (coproc_next_candidate(&element, command, candidate)) {
		if (coproc_runnable(candidate) != 1)
			continue;
		execve(candidate, argv, environment(envp));
		if (errno == ENOEXEC) {
			run_script(candidate, argv, envp);
			return;
		}
	}
	errno = ENOENT;
}

pid_t coproc_open(int *in, int *out, int *err, const char *command,
		  char *const *argv, char *const *envp, CoprocAction action,
		  void *data)
{
	if (!in || !out || !err || !command || !command_fits(command, argv))
		return diag_fail(EINVAL);
	int pipes[4][2]; // stdin, stdout, stderr, and the exec pipe
	for (int i = 0; i < 4; ++i) {
		if (i < 3 ? pipe(pipes[i]) == -1 : !open_exec_pipe(pipes[i])) {
			int e = errno;
			for (int j = 0; j < i; ++j) {
				close(pipes[j][0]);
				close(pipes[j][1]);
			}
			return diag_fail(e);
		}
	}
	pid_t pid = fork();
	if (pid == -1) {
		int e = errno;
		for (auto &p : pipes) {
			close(p[0]);
			close(p[1]);
		}
		return diag_fail(e);
	}
	// Which end each side keeps: the child reads its stdin pipe and writes
	// the other two.
	const int child_end[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
	const int parent_end[3] = {pipes[0][1], pipes[1][0], pipes[2][0]};
	if (pid > 0) {
		for (int fd : child_end)
			close(fd);
		*in = parent_end[0];
		*out = parent_end[1];
		*err = parent_end[2];
		int failed = wait_for_exec(pipes[3]);
		if (!failed)
			return pid;
		while (coproc_close(pid, in, out, err) == -1 && errno == EINTR) {
		}
		return diag_fail(failed);
	}
	close(pipes[3][0]);
	run_action(action, data, pipes[3][1]);
	for (int fd : parent_end)
		close(fd);
	for (int target = 0; target < 3; ++target) {
		if (child_end[target] == target)
			continue;
		if (dup2(child_end[target], target) == -1)
			give_up(pipes[3][1]);
		close(child_end[target]);
	}
	coproc_exec(command, argv, envp);
	give_up(pipes[3][1]);
}

void coproc_child_fail(int err)
{
	errno = err ? err : EINVAL;
	if (child_exec_fd == -1)
		_exit(1);
	give_up(child_exec_fd);
}

int coproc_close(pid_t pid, int *in, int *out, int *err)
{
	if (pid <= 0)
		return diag_fail(EINVAL);
	close_fd(in);
	close_fd(out);
	close_fd(err);
	return wait_for(pid);
}

pid_t coproc_pty_open(int *user_fd, char *name, size_t size,
		      const struct termios *attributes,
		      const struct winsize *size_of_window, const char *command,
		      char *const *argv, char *const *envp, CoprocAction action,
		      void *data)
{
	if (!user_fd || !name || size < tty_name_min || !command ||
	    !command_fits(command, argv))
		return diag_fail(EINVAL);
	int exec_pipe[2];
	if (!open_exec_pipe(exec_pipe))
		return -1;
	pid_t pid = tty_fork_child(user_fd, name, size, attributes, size_of_window);
	if (pid == -1) {
		int e = errno;
		close(exec_pipe[0]);
		close(exec_pipe[1]);
		return diag_fail(e);
	}
	if (pid > 0) {
		int failed = wait_for_exec(exec_pipe);
		if (!failed)
			return pid;
		while (coproc_pty_close(pid, user_fd, name) == -1 && errno == EINTR) {
		}
		return diag_fail(failed);
	}
	close(exec_pipe[0]);
	run_action(action, data, exec_pipe[1]);
	coproc_exec(command, argv, envp);
	give_up(exec_pipe[1]);
}

int coproc_pty_close(pid_t pid, int *user_fd, const char *name)
{
	if (pid <= 0)
		return diag_fail(EINVAL);
	if (user_fd && *user_fd != -1) {
		tty_release_device(name);
		close_fd(user_fd);
	}
	return wait_for(pid);
}

} // namespace sup
