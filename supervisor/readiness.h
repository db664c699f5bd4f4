// Readiness: a client tells the supervisor when it can serve, by a line
// on descriptor --notify-fd or by READY=1 on the socket that --notify-socket
// names in its NOTIFY_SOCKET.  A detached start returns once the first
// client is ready (or has ended, or the wait has run out); a restart with
// --wait, once the new one is.  g.client_ready says whether the current
// client is ready, g.client_status holds the last status text it sent.
#pragma once

#include <sys/types.h>

#include "waitset.h"

namespace sup {

// Whether clients report readiness (--notify-fd or --notify-socket).
[[nodiscard]] bool readiness_enabled();
// How long a start or a restart waits for readiness: --wait, else 60 s.
[[nodiscard]] int readiness_wait_seconds();

// Start-up, once the client environment is prepared: opens the socket and
// names it to the client; a detached supervisor starts its wait.
void prepare_readiness();

// Around each client start: a fresh descriptor before it, the client's
// side given it in the child, the supervisor's side kept after it.
void readiness_before_start();
void readiness_in_child();
void readiness_after_start();

// The relay's part: what to watch, what to read, and how long a wait may
// last (-1: for ever) before the start's wait runs out.
void readiness_watch(WaitSet *set);
// Whether a report can still come (the relay then goes on while the client
// lives, even once its output has closed).
[[nodiscard]] bool readiness_listening();
void readiness_service(const WaitSet *set);
[[nodiscard]] int readiness_timeout();
// Says so once the start's wait has run out.
void readiness_check_deadline();

// The client has ended with wait status status; reaping is done, g.pid
// still names it.  What it said before its end still counts.
void readiness_client_ended(int status);

// The ready mark beside the client pidfile (NAME.ready): the pid of the
// daemon's client while it is ready, written by the supervisor for a
// --restart --wait to see.  The pid, or -1 when there is none.
[[nodiscard]] pid_t ready_clientpid(const char *pidfile_path);

} // namespace sup
