// --process-group: the client leads a process group of its own, which
// stops, restarts, --stop-timeout and --signal reach whole, and which is
// emptied when the client has ended.
#pragma once

#include <sys/types.h>

namespace sup {

// In the child: makes it the leader of a group of its own (a client on a
// pseudo-terminal already leads its session); a failure ends the child.
void group_lead_own();

// Sends signo to the client pid: with --process-group to its whole group
// while it leads one (never the supervisor's own), else to pid alone.
[[nodiscard]] int group_kill(pid_t pid, int signo);

// Once the client (which led group pgid) has ended: what is left of its
// group gets SIGTERM, then SIGKILL after --stop-timeout (or a short
// default), and is waited for; once for each client.  Output that those
// processes hold open then ends too.
void group_client_ended(pid_t pgid);
// After the client has been reaped: the same, unless done already.
void group_client_reaped(pid_t pgid);

} // namespace sup
