#include "state.h"

#include <unistd.h>

namespace sup {

// Constant-initialised: g holds its defaults before any code runs.
constinit SupervisorState g{};

bool running_as_root()
{
	return getuid() == 0 && geteuid() == 0;
}

bool invoked_by_root()
{
	return g.invoking_uid == 0;
}

struct passwd *target_user()
{
	return getpwuid(g.uid ? static_cast<uid_t>(g.uid) : getuid());
}

} // namespace sup
