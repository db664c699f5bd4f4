// The library's standard failure returns: errno set, then -1 or a null
// pointer.  A header of their own, below everything else in the library:
// the modules that diagnostics itself is built on (text, seq, alloc, chan,
// rotate) fail this way without depending on diagnostics.
#pragma once

#include <cerrno>
#include <cstddef>

namespace sup {

inline int diag_fail(int err)
{
	errno = err;
	return -1;
}

inline std::nullptr_t diag_fail_null(int err)
{
	errno = err;
	return nullptr;
}

} // namespace sup
