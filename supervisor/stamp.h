// --timestamp: every line the client's output files receive begins with
// the moment its first byte was read, in local time as the supervisor's
// own log files have it ("20261226 07:31:05 ") or in seconds since boot as
// the kernel's log has them ("[  512.004211] ").  Lines are followed from
// one read to the next, so a line that comes in pieces has one stamp.  The
// terminal copy and syslog are never stamped.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "rotate.h"

namespace sup {

enum StampForm { stamp_none = 0, stamp_wall = 1, stamp_boot = 2 };

void handle_timestamp_option(void *arg);

// Writes the n bytes at data, stamped, through r (whose rotation therefore
// cuts stamped lines at their ends); n, or -1 with errno as rotate_write
// says.
ssize_t stamp_write(Rotation *r, const char *data, size_t n);

} // namespace sup
