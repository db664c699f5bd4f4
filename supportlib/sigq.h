// Deferred signal handling: the handler installed with the system only
// counts deliveries; the program's own handler runs later, from the main
// flow, when it calls the dispatcher.
#pragma once

#include <csignal>

namespace sup {

using SignalHandler = void (*)(int signo);

// Signal numbers 0 to sigq_max name table entries.
constexpr int sigq_max = 64;

// handler may be SIG_DFL or SIG_IGN.  The synchronous fault signals get
// their handler installed directly, so that it runs at delivery.
int sigq_set_handler(int signo, int flags, SignalHandler handler);
int sigq_count(int signo);
int sigq_dispatch(int signo);
void sigq_dispatch_all();

// The read end of a pipe into which every counted delivery also writes a
// byte, so that a wait can include it and never miss a signal that arrived
// just before the wait (see waitset.h).  Made on first use; -1 on failure.
int sigq_wakeup_fd();
// Empties that pipe (call it when a wait reported it readable).
void sigq_wakeup_drain();

// The recorder installed with the system (signal context only).
void sigq_record(int signo);

} // namespace sup
