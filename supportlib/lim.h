// System limits that size path buffers and bound descriptor loops.
#pragma once

#include <cstddef>

namespace sup {

// The open-files limit (1024 when the system cannot tell).
long lim_open_max();
// The path-length limit for "/" plus 2 (4096 when the system cannot tell).
size_t lim_path_max();

} // namespace sup
