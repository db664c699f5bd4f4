#include "state.h"

namespace sup {

// Constant-initialised: g holds its defaults before any code runs.
constinit SupervisorState g{};

} // namespace sup
