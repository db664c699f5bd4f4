#include "respawn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "diag.h"
#include "expand.h"
#include "fileio.h"
#include "ident.h"
#include "options.h"
#include "sigq.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

// --norespawn: exit statuses (bit n of statuses: status n) and signals (bit
// n - 1 of signals: signal n) after which the client is not respawned.
struct NoRespawn {
	unsigned long long statuses[4];
	unsigned long long signals;
};

NoRespawn norespawn{};

// Doublings beyond this could not stay below any maximum a delay can have.
constexpr int max_delay_step = 31;

time_t now_or_die()
{
	time_t now = time(nullptr);
	if (now == time_t(-1))
		diag_fatalsys("failed to get the time");
	return now;
}

// Waits out the burst delay; signals are handled meanwhile, and any but
// SIGTERM starts the whole delay over.
void wait_burst_delay(int delay)
{
	while (fileio_sleep(delay, 0) == -1 && errno == EINTR) {
		sigq_dispatch_all();
		if (g.terminated)
			diag_fatal("terminated");
	}
}

// The delay of this burst: fixed, or with --delay=#,max doubled once for
// each burst since the counts were last reset, up to max.
int burst_delay()
{
	if (!g.delay_max)
		return g.delay;
	long long delay = g.delay;
	for (int i = 0; i < g.delay_step && delay > 0 && delay < g.delay_max; ++i)
		delay *= 2;
	return delay > g.delay_max ? g.delay_max : static_cast<int>(delay);
}

// How long the previous instance ran: on the wall clock, or, with
// --delay=#,max, on the clock that does not jump.
int lasted_since(time_t now)
{
	if (g.delay_max)
		return static_cast<int>(respawn_uptime() - g.spawn_uptime);
	return static_cast<int>(now - g.spawn_time);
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
	int lasted = lasted_since(now);
	if (lasted >= g.acceptable) {
		// With a maximum, a run long enough starts the policy afresh.
		if (g.delay_max && (g.attempt || g.burst || g.delay_step)) {
			diag_debug(2, "previous instance lasted %d second%s: respawn counts "
				      "reset",
				   lasted, diag_plural(lasted));
			g.attempt = g.burst = g.delay_step = 0;
		}
		return now;
	}
	diag_debug(2, "previous instance only lasted %d second%s", lasted,
		   diag_plural(lasted));
	if (++g.attempt < g.attempts)
		return now;
	if (g.limit && ++g.burst >= g.limit)
		diag_fatal("reached respawn attempt burst limit (%d), exiting", g.limit);
	int delay = burst_delay();
	error("terminating too quickly, waiting %d second%s", delay, diag_plural(delay));
	wait_burst_delay(delay);
	error("end of %d second respawn attempt burst delay", delay);
	now = now_or_die();
	g.attempt = 0;
	if (g.delay_max && g.delay_step < max_delay_step)
		++g.delay_step;
	return now;
}

bool listed(const unsigned long long *bits, int n)
{
	return (bits[n / 64] >> (n % 64)) & 1;
}

void mark(unsigned long long *bits, int n)
{
	bits[n / 64] |= 1ULL << (n % 64);
}

// One item of --norespawn: an exit status (0 to 255) or a signal name.
bool add_norespawn_item(NoRespawn &set, const char *item, size_t length)
{
	char buf[32];
	if (length == 0 || length >= sizeof buf)
		return false;
	memcpy(buf, item, length);
	buf[length] = '\0';
	if (strspn(buf, text_digits) == length) {
		if (length > 3 || atoi(buf) > 255)
			return false;
		mark(set.statuses, atoi(buf));
		return true;
	}
	const SignalName *signal = signal_by_name(buf);
	if (!signal)
		return false;
	mark(&set.signals, signal->number - 1);
	return true;
}

} // namespace

time_t respawn_start_time()
{
	time_t now = now_or_die();
	if (g.spawn_time && !g.restarting)
		now = apply_respawn_policy(now);
	return now;
}

long respawn_uptime()
{
	struct timespec now;
	if (clock_gettime(CLOCK_BOOTTIME, &now) == -1)
		diag_fatalsys("failed to get the time");
	return now.tv_sec;
}

void handle_norespawn_option(void *arg)
{
	const char *spec = static_cast<const char *>(arg);
	diag_debug(1, "handle_norespawn_option(spec = %s)", spec);
	char *text = expand_argument(spec);
	// Each --norespawn adds to the list (a configuration file, where a comma
	// ends an option, gives one item at a time); an empty one clears it.
	NoRespawn set = *text ? norespawn : NoRespawn{};
	for (const char *item = text; *text;) {
		size_t length = strcspn(item, ",");
		if (!add_norespawn_item(set, item, length))
			ident_usage("Invalid --norespawn argument: '%s' (Must be a list of "
				    "exit statuses from 0 to 255 and signal names)",
				    text);
		if (!item[length])
			break;
		item += length + 1;
	}
	norespawn = set;
	diag_debug(2, "norespawn = %s", text);
}

bool norespawn_listed()
{
	const NoRespawn &n = norespawn;
	return n.statuses[0] || n.statuses[1] || n.statuses[2] || n.statuses[3] ||
	       n.signals;
}

bool norespawn_applies(int status)
{
	// A restart asked for its client's end: that end bars nothing.
	if (g.restarting)
		return false;
	if (WIFEXITED(status))
		return listed(norespawn.statuses, WEXITSTATUS(status));
	int signo = WTERMSIG(status);
	return signo >= 1 && signo <= 64 && listed(&norespawn.signals, signo - 1);
}

} // namespace sup
