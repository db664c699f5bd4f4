// What runs around the client: the action in the freshly forked child, and
// the supervisor's deferred signal handlers.
#pragma once

namespace sup {

// At start-up: which of the signals the supervisor ignores for itself its
// invoker had already ignored, so that the client keeps ignoring those.
void note_inherited_signals();
// Whether signo is ignored now.
[[nodiscard]] bool ignored(int signo);

// In the child, before the client is executed; a failure ends the child
// with status 1.
void prepare_child(void *unused);

void term(int signo);  // SIGTERM: stop the client, then the supervisor
void chld(int signo);  // SIGCHLD: the client has ended
void usr1(int signo);  // SIGUSR1: restart the client, unjudged
void alrm(int signo);  // SIGALRM: --stop-timeout has run out: SIGKILL
// SIGINT, SIGQUIT in the foreground with --process-group: a terminal sends
// them to its foreground group, which the client's group is not: passed
// on to the client's group, and then the supervisor ends with its client.
void intr(int signo);

// The client has ended: no --stop-timeout for it any more.
void cancel_stop_timer();

// Whether term() or usr1() has asked the current client to end.
[[nodiscard]] bool stop_or_restart_asked();
// Whether the current client has ended since chld() was told so (it is
// not reaped by asking).
[[nodiscard]] bool client_ended();

} // namespace sup
