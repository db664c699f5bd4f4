// The rules the options must satisfy together, and the settings report.
#pragma once

namespace sup {

// Returns only when every rule holds; the first broken rule is a usage
// error.
void sanity_check();

// Reports the settings at debug level 2 (the environment at level 3).
void show();

} // namespace sup
