// The respawn policy: a client that keeps ending too soon is started again
// only after a delay, and after too many such bursts not at all.
#pragma once

#include <ctime>

namespace sup {

// When the next client starts: now for the first one and for a restart that
// was asked for; otherwise after the delay that the policy demands (which
// signals interrupt, and SIGTERM ends fatally), or never, when the burst
// limit is reached (fatal).
time_t respawn_start_time();

// Seconds on the clock that does not jump (and counts a suspend): when
// each client started, for --delay=#,max.
long respawn_uptime();

// --norespawn=list: exit statuses and signal names after which the client
// is not respawned.
void handle_norespawn_option(void *arg);
// Whether --norespawn lists anything.
[[nodiscard]] bool norespawn_listed();
// Whether a client that ended with wait status status is not respawned
// (never after a restart that was asked for).
[[nodiscard]] bool norespawn_applies(int status);

} // namespace sup
