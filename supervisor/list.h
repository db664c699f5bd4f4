// --list: the named daemons of the pidfile directory, in their natural
// order (web2 before web10), each with what is known of it.
#pragma once

#include <sys/types.h>

namespace sup {

[[noreturn]] void list_named();

// 1 when the process's command name is "daemon", 0 when not, -1 unknown.
int is_daemon_process(pid_t pid);
// Orders names with digit runs by their value and letters without case.
int strsmartcmp(const char *a, const char *b);

} // namespace sup
