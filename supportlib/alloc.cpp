/*
 * Copies a string, terminator included, into malloc'd memory; null is refused with EINVAL.
 */
#include "alloc.h"

#include <cstring>

#include "diag_fail.h"

namespace sup {

char *alloc_strdup(const char *s)
{
	if (!s)
		return diag_fail_null(EINVAL);
	size_t size = strlen(s) + 1;
	char *copy = static_cast<char *>(malloc(size));
	if (copy)
		memcpy(copy, s, size);
	return copy;
}

} // namespace sup
