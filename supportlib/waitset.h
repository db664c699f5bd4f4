// A wait set: the descriptors one wait watches, with the deferred signals'
// wake-up always among them, so that a signal counted after the program
// last dispatched but before it waits ends the wait at once.
#pragma once

#include <cstddef>
#include <poll.h>

namespace sup {

constexpr size_t waitset_max = 8;

struct WaitSet {
	struct pollfd fds[waitset_max];
	nfds_t n;
	int wakeup; // the signal wake-up's descriptor, or -1
};

// Empties the set and puts the signal wake-up into it (when it can be made).
void waitset_clear(WaitSet *set);
// Adds events for fd (to those already watched for it); EINVAL for a
// negative descriptor or a full set.
int waitset_watch(WaitSet *set, int fd, short events);
// Waits for at most timeout milliseconds (-1: for ever) until something
// watched is ready or a signal is counted; empties the wake-up when it
// woke.  The number of ready descriptors, the wake-up included; 0 when
// the time ran out; -1 with errno (EINTR when a signal cut the wait).
int waitset_wait(WaitSet *set, int timeout);
// Whether fd was reported ready for events, as select() would mark it: a
// hang-up makes a descriptor readable, an error readable and writable.
[[nodiscard]] bool waitset_ready(const WaitSet *set, int fd, short events);

} // namespace sup
