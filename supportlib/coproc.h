// Coprocesses: a command started as a child that stays connected to its
// parent through three pipes or a pseudo-terminal, and later reaped.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <termios.h>
#include <sys/ioctl.h>

namespace sup {

// Runs in the child between fork and exec.
using CoprocAction = void (*)(void *data);

// A command holding one of these characters is a shell command line (and
// takes no argument vector); any other is a program name or path.
constexpr const char *coproc_shell_metachars = "|&;()<>[]{}$`'~\"\\*? \t\r\n";

// Both open calls return once the child has executed the command (or
// ended): nothing of the caller's code runs in it any more.  A child that
// could not execute it has been reaped, and the call fails with the
// child's errno (the action, run first, may end the child itself).
pid_t coproc_open(int *in, int *out, int *err, const char *command,
		  char *const *argv, char *const *envp, CoprocAction action,
		  void *data);
// In the child, from the action: the command is not executed, and the open
// call fails with err, as when the exec itself failed.
[[noreturn]] void coproc_child_fail(int err);
// Closes the descriptors still open (setting them to -1) and waits for pid;
// the raw wait status, or -1 (EINTR: call again, nothing is closed twice).
int coproc_close(pid_t pid, int *in, int *out, int *err);
pid_t coproc_pty_open(int *user_fd, char *name, size_t size,
		      const struct termios *attributes,
		      const struct winsize *size_of_window, const char *command,
		      char *const *argv, char *const *envp, CoprocAction action,
		      void *data);
int coproc_pty_close(pid_t pid, int *user_fd, const char *name);

// Where programs are looked for: PATH, or without it /bin and /usr/bin
// (after the current directory, unless the effective user is root).
const char *coproc_search_path();

// The search for a program name, one rule for running it and for judging
// what will run: the candidates are the elements of the search path (an
// empty one is the current directory) followed by "/" and the name, those
// that fit coproc_candidate_max bytes; the first that is runnable is run.
constexpr size_t coproc_candidate_max = 512;
// Puts the next candidate into candidate and moves *element on (start it
// at coproc_search_path()); false after the last.
bool coproc_next_candidate(const char **element, const char *command, char *candidate);
// 1 when the file at path is one the search runs: a regular file that the
// process may execute; 0 when not (or missing); -1 when its status cannot
// be read (errno).
int coproc_runnable(const char *path);

// In the child: returns only when the command could not be executed.
void coproc_exec(const char *command, char *const *argv, char *const *envp);
void coproc_exec_search(const char *command, char *const *argv, char *const *envp);
// "/bin/sh", path, then argv from its second entry on; null on failure.
[[nodiscard]] char **coproc_script_argv(const char *path, char *const *argv);

} // namespace sup
