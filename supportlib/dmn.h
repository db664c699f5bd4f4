// Daemon primitives: detaching, the process's own locked pidfile, asking
// about and stopping another pidfile's owner, privileges, core files, path
// safety and configuration-file reading.
#pragma once

#include <sys/types.h>

namespace sup {

// Called once per logical line of a configuration file.
using ConfigLineHandler = void (*)(void *obj, const char *path, char *line,
				   int lineno);

// Forks into the background (unless started by init or inetd), then makes
// and locks the pidfile when a name is given.
int dmn_detach(const char *pidfile_name);
// Creates, locks and fills the process's own pidfile.
int dmn_pidfile(const char *name);
// Releases the own pidfile, removing it if it is still the file we locked.
int daemon_close();
// The file path for a pidfile name: absolute names unchanged, others in
// /var/run (root) or /tmp.  *path is allocated when null.
int dmn_pidfile_path(const char *name, char **path);
int dmn_lock_pidfile(const char *path);
int dmn_is_running(const char *name);
pid_t dmn_read_pid(const char *name);
int dmn_stop(const char *name);
bool dmn_started_by_init();
bool dmn_started_by_inetd();
int dmn_prevent_core();
int dmn_revoke_privileges();
int dmn_become_user(uid_t uid, gid_t gid, const char *name);
// A lexically normalised absolute copy of path, owned by the caller.
[[nodiscard]] char *dmn_absolute_path(const char *path);
// 1: nobody but owners can write the path or any directory above it, links
// followed; 0: unsafe, explained in buf; -1: cannot tell (errno).
int dmn_path_is_safe(const char *path, char *explanation, size_t size);
void *dmn_read_config(const char *path, void *obj, ConfigLineHandler handler);

} // namespace sup
