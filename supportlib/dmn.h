// Daemon primitives, a file for each concern: detaching (dmn_detach), the
// process's own locked pidfile (dmn_pidfile), another pidfile's owner
// (dmn_owner), privileges (dmn_privileges), path safety (dmn_pathsafety)
// and the configuration reader (dmn_config).
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

// Detaching.
// What the first process of a detached start learns from the detached one.
enum DetachOutcome { dmn_detach_started, dmn_detach_failed, dmn_detach_unknown };
constexpr size_t dmn_report_max = 8192;
struct DetachReport {
	int outcome;                   // unknown: no word within the time allowed
	char message[dmn_report_max];  // failed: what it said, maybe nothing
};
// Forks into the background (unless started by init or inetd), then makes
// and locks the pidfile when a name is given; 0 in the detached process.
// Without report, the first process exits 0 at once.  With it, the first
// process waits (at most timeout seconds) until the detached one calls
// dmn_report_started or dmn_report_failure or ends, fills *report and
// returns 1.  Either way it waits DAEMON_INIT_EXIT_DELAY_MSEC more first.
int dmn_detach(const char *pidfile_name, DetachReport *report = nullptr, int timeout = 0);
// What detaching does but the forks: for a process whose parent waits on
// it (a service manager).  Descriptor keep (-1: none) stays open.
int dmn_detach_in_place(const char *pidfile_name, int keep);
// In the detached process: tell the first process that all went well, or
// why not (text); only the first word counts.  Nothing happens without a
// waiting first process.
void dmn_report_started();
void dmn_report_failure(const char *text);
bool dmn_started_by_init();
bool dmn_started_by_inetd();

// The own pidfile.
// A daemon's pidfile is its name with this suffix.
constexpr char dmn_pidfile_suffix[] = ".pid";
// Where pidfiles named without a directory go: /var/run for root, else /tmp.
[[nodiscard]] const char *dmn_default_pidfile_dir();
// Whether dir is one of those directories, whoever runs.
[[nodiscard]] bool dmn_is_default_pidfile_dir(const char *dir);
// The pidfile of the daemon name in dir, newly allocated; null with errno.
[[nodiscard]] char *dmn_pidfile_in(const char *dir, const char *name);
// The length of the daemon name whose pidfile a directory entry is ("web"
// of "web.pid"), 0 when it is none.
[[nodiscard]] size_t dmn_pidfile_name_length(const char *entry);
// The file path for a pidfile name: absolute names unchanged, others in
// the default directory.  *path is allocated when null.
int dmn_pidfile_path(const char *name, char **path);
// A pidfile locked for writing: its descriptor and the file it is.
struct LockedPidfile {
	int fd; // -1 on failure, with errno
	dev_t dev;
	ino_t ino;
};
// Opens and write-locks the regular file at path (created when missing);
// fd -1 with errno on failure, EAGAIN or EACCES when somebody holds it.
// It serves the own pidfile and probes others.
[[nodiscard]] LockedPidfile dmn_lock_pidfile(const char *path);
// Writes pid as a pidfile's text ("123\n", where fd's offset is): 0, or
// -1 with errno.  Every pidfile, the own and the client's, holds this.
int dmn_write_pid(int fd, pid_t pid);
// Creates, locks and fills the process's own pidfile.
int dmn_pidfile(const char *name);
// Releases the own pidfile, removing it if it is still the file we locked.
int daemon_close();

// Another pidfile's owner.
// The pid a pidfile's text holds: leading blanks, then decimal digits for
// a number from 1 to the largest pid (what follows is ignored); -1 with
// EINVAL for anything else, so that no signal can reach a process group.
pid_t dmn_parse_pid(const char *text);
// The pid that the file at path (a regular file) holds, as dmn_parse_pid
// reads it from its first fileio_text_max bytes; -1 with errno (EINVAL: no
// pid there).  Every pidfile is read so.
pid_t dmn_read_pidfile(const char *path);
// 1 when a live process holds the pidfile's lock, 0 when nobody does or
// there is no pidfile; -1 with errno when that cannot be told (a file we
// may not open; ENODEV: the path names no regular file, such as a FIFO).
// Reading a pidfile never waits: each reader fails with ENODEV there too.
int dmn_is_running(const char *name);
// The pid in the pidfile of that name; -1 with errno when it has none
// (EINVAL).
pid_t dmn_read_pid(const char *name);
// A pidfd (close-on-exec) of the pidfile's live owner, the process whose
// pid the locked file holds, which no later process given that pid can
// stand for; -1 with errno (ESRCH when nobody holds the lock).
int dmn_open_owner(const char *name);
// Waits until the process of pidfd has ended: 0, or -1 with ETIMEDOUT
// once seconds have passed (or another errno).
int dmn_wait_for_end(int pidfd, int seconds);
// Sends SIGTERM to the pidfile's live owner; a stale file is removed
// (ESRCH), and the errors are dmn_is_running's.
int dmn_stop(const char *name);

// Privileges.
int dmn_revoke_privileges();
int dmn_become_user(uid_t uid, gid_t gid, const char *name);
int dmn_prevent_core();

// Path safety.
// The absolute path that the kernel reaches for path, owned by the caller:
// empty and "." components dropped, and ".." taken from the directory
// reached so far, so that a symbolic link before it counts by its target.
// Other links stay.
[[nodiscard]] char *dmn_absolute_path(const char *path);
// 1: nobody but owners can write the path the kernel opens for path, any
// directory above it, or any link on the way (each link checked where it
// points to as well); 0: unsafe, explained in buf; -1: cannot tell (errno).
int dmn_path_is_safe(const char *path, char *explanation, size_t size);

// The configuration reader.
// Called once per logical line of a configuration file.
using ConfigLineHandler = void (*)(void *obj, const char *path, char *line,
				   int lineno);
void *dmn_read_config(const char *path, void *obj, ConfigLineHandler handler);

} // namespace sup
