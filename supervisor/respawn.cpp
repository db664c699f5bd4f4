#include "respawn.h"

#include <cerrno>

#include "diag.h"
#include "fileio.h"
#include "sigq.h"
#include "state.h"

namespace sup {

namespace {

time_t now_or_die()
{
	time_t now = time(nullptr);
	if (now == time_t(-1))
		diag_fatalsys("failed to get the time");
	return now;
}

// Waits out the burst delay; signals are handled meanwhile, and any but
// SIGTERM starts the whole delay over.
void wait_burst_delay()
{
	while (fileio_sleep(g.delay, 0) == -1 && errno == EINTR) {
		sigq_dispatch_all();
		if (g.terminated)
			diag_fatal("terminated");
	}
}

// Judges a client that ended at now; returns the time the next start may
// happen.
time_t apply_respawn_policy(time_t now)
{
	diag_debug(2, "preparing to respawn");
	if (g.spawn_time > now) {
		diag_debug(2, "clock has gone backwards, resetting previous spawn time "
			      "to now");
		g.spawn_time = now;
	}
	int lasted = static_cast<int>(now - g.spawn_time);
	if (lasted >= g.acceptable)
		return now;
	diag_debug(2, "previous instance only lasted %d second%s", lasted,
		   diag_plural(lasted));
	if (++g.attempt < g.attempts)
		return now;
	if (g.limit && ++g.burst >= g.limit)
		diag_fatal("reached respawn attempt burst limit (%d), exiting", g.limit);
	error("terminating too quickly, waiting %d second%s", g.delay, diag_plural(g.delay));
	wait_burst_delay();
	error("end of %d second respawn attempt burst delay", g.delay);
	now = now_or_die();
	g.attempt = 0;
	return now;
}

} // namespace

time_t respawn_start_time()
{
	time_t now = now_or_die();
	if (g.spawn_time && !g.restarting)
		now = apply_respawn_policy(now);
	return now;
}

} // namespace sup
