// Memory helpers shared by the whole program.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace sup {

// Resizes the block held at *ptr.  On success (or for size 0) the new block
// is stored back; on failure the old block stays where it was, untouched.
template <typename T>
T *alloc_resize(T **ptr, size_t size)
{
	if (!ptr) {
		errno = EINVAL;
		return nullptr;
	}
	void *p = realloc(static_cast<void *>(*ptr), size);
	if (p || size == 0)
		*ptr = static_cast<T *>(p);
	return static_cast<T *>(p);
}

// Frees the block held at *ptr and clears the pointer.  Always 0.
template <typename T>
int alloc_release(T **ptr)
{
	if (ptr && *ptr) {
		free(*ptr);
		*ptr = nullptr;
	}
	return 0;
}

// A fresh copy of s, owned by the caller.
[[nodiscard]] char *alloc_strdup(const char *s);

} // namespace sup
