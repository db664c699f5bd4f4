/*
 * Builds strings in heap buffers whose length counts the NUL, so an empty text has length 1.
 * Formatting and substrings both end in text_new, which wraps the finished buffer in a record;
 * splitting collects substrings in a list that releases them, and the printf-like calls take the
 * buffer out again and drop the record. text_copy and text_append work in the caller's buffer and
 * allocate nothing.
 */
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "diag_fail.h"

namespace sup {

namespace {

constexpr size_t largest_capacity = size_t{1} << 31;

void release_token(void *token)
{
	text_release(static_cast<Text *>(token));
}

// The smallest power of two not below min, or 0 when min is too large.
size_t capacity_for(size_t min)
{
	if (min > largest_capacity)
		return 0;
	// A min of 0 gives 1, and 33 gives 64; the check above keeps the doubling from overflowing.
	size_t capacity = 1;
	while (capacity < min)
		capacity *= 2;
	return capacity;
}

// Takes over data even when it fails, so callers have nothing left to free.
Text *text_new(size_t capacity, char *data, size_t length)
{
	Text *text = static_cast<Text *>(malloc(sizeof(Text)));
	if (!text) {
		free(data);
		return nullptr;
	}
	*text = Text{capacity, length, data};
	return text;
}

} // namespace

Text *text_format(size_t min_capacity, const char *format, va_list args)
{
	size_t capacity = capacity_for(min_capacity);
	if (!capacity)
		return diag_fail_null(EINVAL);
	if (!format)
		format = "";
	char *data = nullptr;
	for (;;) {
		if (!alloc_resize(&data, capacity)) {
			free(data);
			return nullptr;
		}
		// vsnprintf uses up its va_list, and a second pass needs the arguments from the start.
		va_list copy;
		va_copy(copy, args);
		int n = vsnprintf(data, capacity, format, copy);
		va_end(copy);
		// n leaves out the NUL, so n == capacity is already too long: 40 characters in 32 bytes go
		// round again with capacity_for(41), 64.
		if (n >= 0 && static_cast<size_t>(n) < capacity)
			return text_new(capacity, data, static_cast<size_t>(n) + 1);
		// The C library cannot format this at all: give up rather than
		// double until memory runs out.
		if (n < 0) {
			free(data);
			return nullptr;
		}
		// Once more, with room for all of it (n < INT_MAX: never too large).
		capacity = capacity_for(static_cast<size_t>(n) + 1);
	}
}


Text *text_substring(const char *s, size_t start, size_t count)
{
	if (!s)
		return diag_fail_null(EINVAL);
	size_t capacity = capacity_for(count + 1);
	if (!capacity)
		return diag_fail_null(EINVAL);
	char *data = static_cast<char *>(malloc(capacity));
	if (!data)
		return nullptr;
	// Does not look for a NUL: the caller vouches that start + count stays within s.
	memcpy(data, s + start, count);
	data[count] = '\0';
	return text_new(capacity, data, count + 1);
}

Seq *text_split(const char *s, const char *delims)
{
	if (!s || !delims)
		return diag_fail_null(EINVAL);
	Seq *tokens = seq_create(release_token);
	if (!tokens)
		return nullptr;
	const char *p = s;
	for (;;) {
		p += strspn(p, delims);
		if (!*p)
			return tokens;
		// An empty delimiter set makes every character a token of its own.
		size_t n = *delims ? strcspn(p, delims) : 1;
		Text *token = text_substring(p, 0, n);
		if (!token || !seq_append(tokens, token)) {
			// The token is not in the list yet, so it is released by itself; the releases may
			// change errno.
			int saved = errno;
			text_release(token);
			seq_release(tokens);
			errno = saved;
			return nullptr;
		}
		p += n;
	}
}

char *text_data(Text *text)
{
	if (!text)
		return diag_fail_null(EINVAL);
	return text->data;
}

int text_add(Text *text, const char *s, size_t n)
{
	if (!text || (!s && n))
		return diag_fail(EINVAL);
	// length already counts one NUL: "abc" (4) plus 2 bytes wants 6, and the copy starts on the
	// old NUL at 3. s must not point into this text, as the resize may move its data.
	size_t want = text->length + n;
	if (want > text->capacity) {
		size_t capacity = capacity_for(want);
		if (!capacity)
			return diag_fail(ENOMEM);
		if (!alloc_resize(&text->data, capacity))
			return -1;
		text->capacity = capacity;
	}
	memcpy(text->data + text->length - 1, s, n);
	text->length = want;
	text->data[want - 1] = '\0';
	return 0;
}

char *text_take(Text *text)
{
	if (!text)
		return diag_fail_null(EINVAL);
	char *data = text->data;
	free(text);
	return data;
}

ssize_t text_length(const Text *text)
{
	if (!text)
		return diag_fail(EINVAL);
	return static_cast<ssize_t>(text->length) - 1;
}

void text_release(Text *text)
{
	if (!text)
		return;
	free(text->data);
	free(text);
}

int vasprintf(char **out, const char *format, va_list args)
{
	Text *text = text_format(text_first_capacity, format, args);
	if (!text) {
		*out = nullptr;
		return -1;
	}
	// Read before text_take frees the record.
	int n = static_cast<int>(text->length - 1);
	*out = text_take(text);
	return n;
}

int asprintf(char **out, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vasprintf(out, format, args);
	va_end(args);
	return n;
}

// With size 4, "abcdef" leaves "abc" and returns 6; with size 0 dst is not touched.
size_t text_copy(char *dst, const char *src, size_t size)
{
	size_t n = strlen(src);
	if (size) {
		size_t copied = n < size - 1 ? n : size - 1;
		memcpy(dst, src, copied);
		dst[copied] = '\0';
	}
	return n;
}

size_t text_append(char *dst, const char *src, size_t size)
{
	// Without a NUL in size bytes, dst is left alone and the result still reads as cut. Otherwise
	// used is at most size - 1, so room cannot wrap.
	const char *end = static_cast<const char *>(memchr(dst, '\0', size));
	size_t n = strlen(src);
	if (!end)
		return size + n;
	size_t used = static_cast<size_t>(end - dst);
	size_t room = size - 1 - used;
	size_t copied = n < room ? n : room;
	memcpy(dst + used, src, copied);
	dst[used + copied] = '\0';
	return used + n;
}

bool text_only_alnum_and(const char *s, const char *extra)
{
	for (; *s; ++s)
		if (!text_is_alnum(*s) && !strchr(extra, *s))
			return false;
	return true;
}

} // namespace sup
