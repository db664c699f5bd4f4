/*
 * Checks the growable pointer list and the in-place heap sort, partly through the list's own
 * capacity, items and cursor fields. The lists hold borrowed pointers to literals, locals and
 * strings, so only one of them is given a destructor. That destructor records what it receives in
 * a vector shared by the file, which has to be cleared before its contents mean anything. Failures
 * show as a null or -1 result, and errno is zeroed before it is compared with EINVAL so that an
 * old value cannot pass.
 */
#include "seq.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace sup;

namespace {

std::vector<void *> released;

void record_release(void *item)
{
	released.push_back(item);
}

int compare_names(const void *a, const void *b)
{
	// The sort hands over pointers to elements, and the elements are char pointers themselves, so
	// one dereference is needed before strcmp() sees text.
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int compare_ints(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a);
	int y = *static_cast<const int *>(b);
	// Avoids x - y, which can overflow for distant values. With x = 3 and y = 7 this is 0 - 1 =
	// -1.
	return (x > y) - (x < y);
}

std::vector<const char *> walk(Seq *seq)
{
	std::vector<const char *> seen;
	// Only 1 means an item is waiting; 0 ends a complete loop and -1 reports a null list, and both
	// stop here.
	while (seq_has_next(seq) == 1)
		seen.push_back(static_cast<const char *>(seq_next(seq)));
	return seen;
}

} // namespace

TEST(Seq, GrowsFromFourByDoublingAndKeepsOrder)
{
	Seq *seq = seq_create(nullptr);
	ASSERT_NE(seq, nullptr);
	EXPECT_EQ(seq->capacity, 0u);
	EXPECT_EQ(seq->items, nullptr);
	const char *names[] = {"a", "b", "c", "d", "e"};
	// Capacity after each append: the first goes from 0 to 4, and the fifth finds four slots taken
	// and doubles them to 8.
	size_t expected_capacity[] = {4, 4, 4, 4, 8};
	for (size_t i = 0; i < 5; ++i) {
		ASSERT_EQ(seq_append(seq, const_cast<char *>(names[i])), seq);
		EXPECT_EQ(seq->capacity, expected_capacity[i]);
	}
	EXPECT_EQ(seq_length(seq), 5);
	for (ssize_t i = 0; i < 5; ++i)
		EXPECT_EQ(seq_item(seq, i), names[i]);
	seq_release(seq);
}

TEST(Seq, ReleaseHandsItemsToTheDestructorInOrder)
{
	int items[3];
	released.clear();
	Seq *owning = seq_create(record_release);
	for (int &item : items)
		seq_append(owning, &item);
	seq_release(owning);
	EXPECT_EQ(released, (std::vector<void *>{&items[0], &items[1], &items[2]}));

	released.clear();
	Seq *referring = seq_create(nullptr);
	seq_append(referring, &items[0]);
	seq_release(referring);
	EXPECT_TRUE(released.empty());
	seq_release(nullptr);
}

TEST(Seq, ItemAndLengthRejectBadArguments)
{
	Seq *seq = seq_create(nullptr);
	int x;
	seq_append(seq, &x);
	struct Case {
		// The list holds one item, so index 1 is just past the end and -1 is below the start.
		const Seq *seq;
		ssize_t index;
	} cases[] = {{seq, 1}, {seq, -1}, {nullptr, 0}};
	for (const Case &c : cases) {
		errno = 0;
		EXPECT_EQ(seq_item(c.seq, c.index), nullptr) << c.index;
		EXPECT_EQ(errno, EINVAL);
	}
	errno = 0;
	EXPECT_EQ(seq_length(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(seq_append(nullptr, &x), nullptr);
	seq_release(seq);
}

TEST(Seq, CompleteLoopsStartOverAtTheFirstItem)
{
	Seq *seq = seq_create(nullptr);
	const char *names[] = {"one", "two", "three"};
	for (const char *n : names)
		seq_append(seq, const_cast<char *>(n));
	std::vector<const char *> all(std::begin(names), std::end(names));
	EXPECT_EQ(walk(seq), all);
	// Reaching the end resets the cursor to null, which is what lets the second walk begin at the
	// first item.
	EXPECT_EQ(seq->cursor, nullptr);
	EXPECT_EQ(walk(seq), all);
	errno = 0;
	EXPECT_EQ(seq_next(seq), nullptr); // no cursor after a complete loop
	EXPECT_EQ(errno, EINVAL);
	seq_release(seq);

	Seq *empty = seq_create(nullptr);
	EXPECT_EQ(seq_has_next(empty), 0);
	EXPECT_EQ(seq_has_next(nullptr), -1);
	seq_release(empty);
}

TEST(Seq, SortOrdersAndRefusesEmptyLists)
{
	Seq *seq = seq_create(nullptr);
	errno = 0;
	EXPECT_EQ(seq_sort(seq, compare_names), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(seq_sort(nullptr, compare_names), nullptr);
	const char *names[] = {"web2", "db", "mail"};
	for (const char *n : names)
		seq_append(seq, const_cast<char *>(n));
	ASSERT_EQ(seq_sort(seq, compare_names), seq);
	EXPECT_STREQ(static_cast<char *>(seq_item(seq, 0)), "db");
	EXPECT_STREQ(static_cast<char *>(seq_item(seq, 1)), "mail");
	EXPECT_STREQ(static_cast<char *>(seq_item(seq, 2)), "web2");
	seq_release(seq);
}

TEST(Seq, LongListsSortLikeQsort)
{
	// From 10000 items on the list is heap sorted; the order must agree.
	std::mt19937 random(7);
	std::vector<std::string> keys;
	// The counter at the end makes each key unique. Heap sort is not stable, so equal keys could
	// legitimately come out in another order than qsort() gives.
	for (int i = 0; i < 12000; ++i)
		keys.push_back("name" + std::to_string(random()) + "-" + std::to_string(i));
	Seq *seq = seq_create(nullptr);
	std::vector<char *> expected;
	// Pointers are taken only after the vector is complete: growth moves the string objects, and
	// short text stored inside them moves too.
	for (std::string &k : keys) {
		seq_append(seq, k.data());
		expected.push_back(k.data());
	}
	qsort(expected.data(), expected.size(), sizeof(char *), compare_names);
	ASSERT_EQ(seq_sort(seq, compare_names), seq);
	for (size_t i = 0; i < expected.size(); ++i)
		ASSERT_EQ(seq->items[i], expected[i]) << i;
	seq_release(seq);
}

TEST(HeapSort, SortsEverySmallSizeAndWideElements)
{
	std::mt19937 random(11);
	for (size_t n = 0; n <= 40; ++n) {
		std::vector<int> v(n);
		for (int &x : v)
			x = static_cast<int>(random() % 10); // with duplicates
		std::vector<int> expected = v;
		std::sort(expected.begin(), expected.end());
		heap_sort(v.data(), v.size(), sizeof(int), compare_ints);
		EXPECT_EQ(v, expected) << n;
	}
	// With a four-byte int this is 4 + 13 = 17 bytes, padded to 20, so elements are wider than a
	// machine word.
	struct Wide {
		int key;
		char payload[13];
	};
	std::vector<Wide> wide(100);
	for (size_t i = 0; i < wide.size(); ++i) {
		wide[i].key = static_cast<int>(random() % 1000);
		snprintf(wide[i].payload, sizeof wide[i].payload, "%d", wide[i].key);
	}
	// compare_ints works on this struct because key is its first member and shares its address.
	heap_sort(wide.data(), wide.size(), sizeof(Wide), compare_ints);
	for (size_t i = 0; i < wide.size(); ++i) {
		// The payload spells out the key, so an exchange that moved only part of an element would
		// make the two disagree.
		EXPECT_EQ(std::to_string(wide[i].key), wide[i].payload);
		if (i) {
			EXPECT_LE(wide[i - 1].key, wide[i].key);
		}
	}
}
