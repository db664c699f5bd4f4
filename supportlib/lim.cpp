/*
 * Queries two system limits, where -1 means either an error or no limit.
 */
#include "lim.h"

#include <unistd.h>

namespace sup {

long lim_open_max()
{
	long n = sysconf(_SC_OPEN_MAX);
	return n == -1 ? 1024 : n;
}

size_t lim_path_max()
{
	long n = pathconf("/", _PC_PATH_MAX);
	return n == -1 ? 4096 : static_cast<size_t>(n) + 2;
}

} // namespace sup
