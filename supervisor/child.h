// What runs around the client: the action in the freshly forked child, and
// the supervisor's deferred signal handlers.
#pragma once

namespace sup {

// In the child, before the client is executed; a failure ends the child
// with status 1.
void prepare_child(void *unused);

void term(int signo);  // SIGTERM: stop the client, then the supervisor
void chld(int signo);  // SIGCHLD: the client has ended
void usr1(int signo);  // SIGUSR1: restart the client, unjudged
void winch(int signo); // SIGWINCH: pass the terminal's new size on

// Whether term() or usr1() has asked the current client to end.
[[nodiscard]] bool stop_or_restart_asked();

} // namespace sup
