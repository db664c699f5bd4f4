/*
 * Builds a poll list and reads back its results: clear the set, watch descriptors, wait, then ask
 * waitset_ready, whose answers stand until the next wait or clear.
 */
#include "waitset.h"

#include <cerrno>

#include "diag.h"
#include "sigq.h"

namespace sup {

void waitset_clear(WaitSet *set)
{
	set->n = 0;
	set->wakeup = sigq_wakeup_fd();
	if (set->wakeup != -1)
		waitset_watch(set, set->wakeup, POLLIN);
}

int waitset_watch(WaitSet *set, int fd, short events)
{
	if (fd < 0)
		return diag_fail(EINVAL);
	// One entry per descriptor: waitset_ready stops at the first match, so a second entry's result
	// would go unseen.
	for (nfds_t i = 0; i < set->n; ++i)
		if (set->fds[i].fd == fd) {
			set->fds[i].events |= events;
			return 0;
		}
	if (set->n == waitset_max)
		return diag_fail(EINVAL);
	set->fds[set->n++] = {fd, events, 0};
	return 0;
}

int waitset_wait(WaitSet *set, int timeout)
{
	int n = poll(set->fds, set->n, timeout);
	if (n > 0 && set->wakeup != -1 && waitset_ready(set, set->wakeup, POLLIN))
		sigq_wakeup_drain();
	return n;
}

bool waitset_ready(const WaitSet *set, int fd, short events)
{
	short marks = POLLERR | POLLNVAL | events;
	if (events & POLLIN)
		marks |= POLLHUP;
	for (nfds_t i = 0; i < set->n; ++i)
		if (set->fds[i].fd == fd)
			return set->fds[i].revents & marks;
	return false;
}

} // namespace sup
