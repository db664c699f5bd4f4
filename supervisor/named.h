// Named daemons: their pidfiles, and the commands that ask about, stop,
// restart, signal or list them.
#pragma once

#include <sys/types.h>

namespace sup {

// Sets g.pidfile_path from --pidfile, or --pidfiles and --name, or --name.
void construct_pidfile_path();

// Carries out --stop, --running, --list, --restart or --signal, the first
// one given, and ends the process; returns when none was given.
void run_named_command();

// The client's pid from the client pidfile beside pidfile_path, or -1.
pid_t get_clientpid(const char *pidfile_path);
// 1 when the process's command name is "daemon", 0 when not, -1 unknown.
int is_daemon_process(pid_t pid);
// Orders names with digit runs by their value and letters without case.
int strsmartcmp(const char *a, const char *b);

} // namespace sup
