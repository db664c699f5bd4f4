/*
 * Keeps item pointers in an array that grows by doubling, and passes them to the list's destroy
 * function, if set, on release. A walk calls seq_has_next before each seq_next: the first makes
 * the cursor and frees it at the end, the second moves it. The cursor belongs to the list, so two
 * walks of one list cannot overlap.
 */
#include "seq.h"

#include <cerrno>
#include <cstdlib>

#include "alloc.h"
#include "diag_fail.h"

namespace sup {

Seq *seq_create(SeqDestroy destroy)
{
	Seq *seq = static_cast<Seq *>(malloc(sizeof(Seq)));
	if (!seq)
		return nullptr;
	*seq = Seq{0, 0, nullptr, destroy, nullptr};
	return seq;
}

void seq_release(Seq *seq)
{
	if (!seq)
		return;
	if (seq->items) {
		for (size_t i = 0; i < seq->length; ++i) {
			if (seq->destroy)
				seq->destroy(seq->items[i]);
			seq->items[i] = nullptr;
		}
		free(seq->items);
	}
	free(seq->cursor);
	free(seq);
}

ssize_t seq_length(const Seq *seq)
{
	if (!seq)
		return diag_fail(EINVAL);
	return static_cast<ssize_t>(seq->length);
}

void *seq_item(const Seq *seq, ssize_t index)
{
	if (!seq || index < 0 || static_cast<size_t>(index) >= seq->length)
		return diag_fail_null(EINVAL);
	return seq->items[index];
}

// On failure the item was not stored and is still the caller's to release.
Seq *seq_append(Seq *seq, void *item)
{
	if (!seq)
		return diag_fail_null(EINVAL);
	size_t capacity = seq->capacity;
	// 0 becomes 4, and a fifth item then makes it 8.
	while (capacity < seq->length + 1)
		capacity = capacity ? capacity * 2 : 4;
	if (capacity != seq->capacity) {
		if (!alloc_resize(&seq->items, capacity * sizeof(void *)))
			return nullptr;
		seq->capacity = capacity;
	}
	seq->items[seq->length++] = item;
	return seq;
}

Seq *seq_sort(Seq *seq, SeqCompare compare)
{
	if (!seq || !seq->items || seq->length == 0)
		return diag_fail_null(EINVAL);
	if (seq->length < seq_heap_sort_from)
		qsort(seq->items, seq->length, sizeof(void *), compare);
	else
		heap_sort(seq->items, seq->length, sizeof(void *), compare);
	return seq;
}

// -1 (no cursor could be made) is nonzero too, so a loop has to test for more than 0. A walk left
// early keeps its place, and the next one goes on from there.
int seq_has_next(Seq *seq)
{
	if (!seq)
		return diag_fail(EINVAL);
	if (!seq->cursor) {
		seq->cursor = static_cast<SeqCursor *>(malloc(sizeof(SeqCursor)));
		if (!seq->cursor)
			return -1;
		*seq->cursor = SeqCursor{seq, -1};
	}
	if (static_cast<size_t>(seq->cursor->pos + 1) < seq->length)
		return 1;
	// The walk is over: the next loop starts again at the first item.
	alloc_release(&seq->cursor);
	return 0;
}

void *seq_next(Seq *seq)
{
	if (!seq || !seq->cursor)
		return diag_fail_null(EINVAL);
	return seq_item(seq, ++seq->cursor->pos);
}

namespace {

void swap_bytes(char *a, char *b, size_t size)
{
	for (size_t i = 0; i < size; ++i) {
		char t = a[i];
		a[i] = b[i];
		b[i] = t;
	}
}

// Needs both subtrees below at to be heaps already; the item trades places with its larger child
// until no child is greater.
void sift_down(char *base, size_t at, size_t count, size_t size,
	       SeqCompare compare)
{
	for (;;) {
		size_t child = 2 * at + 1;
		if (child >= count)
			return;
		if (child + 1 < count &&
		    compare(base + (child + 1) * size, base + child * size) > 0)
			++child;
		if (compare(base + at * size, base + child * size) >= 0)
			return;
		swap_bytes(base + at * size, base + child * size, size);
		at = child;
	}
}

} // namespace

void heap_sort(void *items, size_t count, size_t size, SeqCompare compare)
{
	// Also keeps count - 2 below from wrapping round.
	if (count < 2)
		return;
	char *base = static_cast<char *>(items);
	// Every parent but the root; the first root sift below completes the heap.
	for (size_t parent = (count - 2) / 2; parent > 0; --parent)
		sift_down(base, parent, count, size, compare);
	// The root, now the largest, goes to the heap's last slot, which then counts as sorted. Equal
	// items may change order.
	for (size_t heap = count; heap > 1; --heap) {
		sift_down(base, 0, heap, size, compare);
		swap_bytes(base, base + (heap - 1) * size, size);
	}
}

} // namespace sup
