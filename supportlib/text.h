// Text: a dynamic string; token splitting, formatted allocation and bounded
// copying into fixed buffers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>

#include "seq.h"

namespace sup {

struct Text {
	size_t capacity; // size of data, always a power of two
	size_t length;   // bytes used, counting the terminating NUL
	char *data;
};

// Character classes of ASCII alone, whatever the locale says.
constexpr char text_digits[] = "0123456789";
constexpr bool text_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool text_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool text_is_alnum(char c) { return text_is_letter(c) || text_is_digit(c); }
// What an environment variable's name is made of (no digit first).
constexpr bool text_is_name_char(char c) { return text_is_alnum(c) || c == '_'; }
// Whether s holds only ASCII letters, digits and characters of extra.
[[nodiscard]] bool text_only_alnum_and(const char *s, const char *extra);

// Formatted allocation starts with this many bytes and doubles until it fits.
constexpr size_t text_first_capacity = 32;

[[nodiscard]] Text *text_format(size_t min_capacity, const char *format,
				va_list args) __attribute__((format(printf, 2, 0)));
[[nodiscard]] Text *text_substring(const char *s, size_t start, size_t count);
// The non-empty runs of s between characters of delims, as a Seq that owns
// its Text tokens.
[[nodiscard]] Seq *text_split(const char *s, const char *delims);
char *text_data(Text *text);
// Appends the n bytes at s, growing the capacity to the next power of two
// as needed; -1 (the text unchanged) when memory runs out.
int text_add(Text *text, const char *s, size_t n);
// The text's data, owned by the caller from now on and freed with free();
// the record itself is released.
[[nodiscard]] char *text_take(Text *text);
ssize_t text_length(const Text *text);
void text_release(Text *text);

// The result, owned by the caller, is freed with free().
int vasprintf(char **out, const char *format, va_list args)
	__attribute__((format(printf, 2, 0)));
int asprintf(char **out, const char *format, ...)
	__attribute__((format(printf, 2, 3)));

// Bounded copy and append into a buffer of size bytes; both return the
// length they tried to create, so a result >= size means the text was cut.
size_t text_copy(char *dst, const char *src, size_t size);
size_t text_append(char *dst, const char *src, size_t size);

} // namespace sup
