// The supervisor's pidfiles: their options, where they are, the directories
// made for them, and the client pidfile beside the supervisor's own.
#pragma once

#include <sys/types.h>

namespace sup {

// --pidfiles and --pidfile: the argument's checks, and its directories made
// where they may be (prepare_pidfiles).
void handle_pidfiles_option(void *arg);
void handle_pidfile_option(void *arg);
// Sets g.pidfile_path from --pidfile, or --pidfiles and --name, or --name.
void construct_pidfile_path();
// The directory that holds the pidfiles of named daemons: --pidfiles, or
// the default one, where pidfiles named without a directory are made.
[[nodiscard]] const char *pidfiles_dir();
// Creates the missing directories of dir, but only below the home
// directory of the user the supervisor runs for.
void prepare_pidfiles(const char *dir);
// The text of path before its last "/" ("/" when that comes first), newly
// allocated; running out of memory is fatal.
[[nodiscard]] char *pidfile_parent(const char *path);
// Registers the removal of both pidfiles at exit.
void release_pidfiles_at_exit();

// A file beside the pidfile of a pidfile path or bare daemon name: the
// resolved path with its last four characters (".pid") replaced by suffix,
// newly allocated; null with errno on failure.
[[nodiscard]] char *pidfile_sibling(const char *pidfile_path, const char *suffix);
// The client pidfile path: suffix ".clientpid".
[[nodiscard]] char *clientpidfile_path(const char *pidfile_path);
// The client's pid from the client pidfile beside pidfile_path; -1 with
// errno when there is none (EINVAL when the file holds no pid).
pid_t get_clientpid(const char *pidfile_path);
// Writes g.pid into a fresh client pidfile; -1 (reported) on failure.
int create_clientpidfile();
// Removes the client pidfile if it is still the one this supervisor wrote.
int unlink_clientpidfile();

} // namespace sup
