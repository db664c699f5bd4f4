// What /proc tells of a process, and of a process group.
#pragma once

#include <sys/types.h>

#include "fileio.h"

namespace sup {

using ProcText = char[fileio_text_max + 1];

// Reads /proc/PID/stat into text and returns where its command field ends
// (the last ")": the command may hold anything, ")" too); the fields from
// the state on follow it.  Null when it cannot be read.
[[nodiscard]] const char *proc_stat(pid_t pid, ProcText &text);
// Reads the command name of /proc/PID/comm into text, without its newline;
// null when it cannot be read.
[[nodiscard]] const char *proc_comm(pid_t pid, ProcText &text);
// 1 when group pgid has a member that is no zombie (a zombie holds nothing
// but its exit status), 0 when not, -1 when /proc cannot be listed.
int proc_group_has_live(pid_t pgid);

} // namespace sup
