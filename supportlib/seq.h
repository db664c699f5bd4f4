// Seq: a growable list of item pointers that may own its items, with one
// built-in cursor; and the allocation-free heap sort used for long lists.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

using SeqDestroy = void (*)(void *item);
// Receives pointers to two item slots, as qsort's comparators do.
using SeqCompare = int (*)(const void *a, const void *b);

struct Seq;

struct SeqCursor {
	Seq *seq;
	ssize_t pos; // -1: before the first item
};

struct Seq {
	size_t capacity; // 0, or 4 * 2^k
	size_t length;
	void **items;
	SeqDestroy destroy; // owns its items when set
	SeqCursor *cursor;
};

// Lists from this many items on are sorted with heap_sort instead of qsort.
constexpr size_t seq_heap_sort_from = 10000;

[[nodiscard]] Seq *seq_create(SeqDestroy destroy);
void seq_release(Seq *seq);
ssize_t seq_length(const Seq *seq);
void *seq_item(const Seq *seq, ssize_t index);
Seq *seq_append(Seq *seq, void *item);
Seq *seq_sort(Seq *seq, SeqCompare compare);
int seq_has_next(Seq *seq);
void *seq_next(Seq *seq);

void heap_sort(void *base, size_t count, size_t size, SeqCompare compare);

} // namespace sup
