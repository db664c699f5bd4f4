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

} // namespace sup
