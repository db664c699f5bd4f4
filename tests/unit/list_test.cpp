/*
 * Covers the name comparison used for sorting, alone and through a sequence sort, and the check
 * whether a process is a daemon. The comparison treats digit runs as numbers and ignores letter
 * case.
 */
#include "list.h"

#include <string>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"
#include "seq.h"

using namespace sup;
using test::SafeDir;

namespace {

int sign(int v)
{
	// Only the sign of a comparison matters, so 7 becomes 1 - 0 = 1 and -3 becomes 0 - 1 = -1.
	return (v > 0) - (v < 0);
}

// The sort passes pointers to the elements, and the elements are themselves char pointers, hence
// the extra dereference.
int by_name(const void *a, const void *b)
{
	return strsmartcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

} // namespace

TEST(Strsmartcmp, NumbersByValueLettersWithoutCase)
{
	struct Case {
		const char *a, *b;
		int order;
	} cases[] = {
		{"web2", "web10", -1},
		{"web10", "web2", 1},
		{"Web", "web", 0},
		{"web01", "web1", 0},
		{"web1", "web1a", -1},
		{"a1b2", "a1b10", -1},
		{"abc", "abd", -1},
		{"9", "10", -1},
		{"x", "1", 1},
		{nullptr, "a", -1},
		{"a", nullptr, 1},
		{nullptr, nullptr, 0},
		// Runs beyond 32 bits compare by value too, without overflow.
		{"web4294967296", "web4294967297", -1},
		{"web99999999999999999999", "web100000000000000000000", -1},
		{"web0000000000000000000012", "web12", 0},
		{"web3000000000", "web2999999999", 1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sign(strsmartcmp(c.a, c.b)), c.order)
			<< (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}

TEST(Strsmartcmp, SortsNamedDaemons)
{
	std::vector<std::string> names{"web10", "Web11", "web2", "web1"};
	Seq *seq = seq_create(nullptr);
	// The sequence stores pointers into the strings of names, so that vector must stay unchanged
	// until the results have been copied out.
	for (std::string &n : names)
		seq_append(seq, n.data());
	ASSERT_EQ(seq_sort(seq, by_name), seq);
	std::vector<std::string> sorted;
	while (seq_has_next(seq) == 1)
		sorted.push_back(static_cast<char *>(seq_next(seq)));
	seq_release(seq);
	EXPECT_EQ(sorted, (std::vector<std::string>{"web1", "web2", "web10", "Web11"}));
}

TEST(List, IsDaemonProcessReadsTheCommandName)
{
	EXPECT_EQ(is_daemon_process(getpid()), 0); // the test binary
	// This number is above the largest process id Linux hands out, so no such process can exist.
	EXPECT_EQ(is_daemon_process(999999999), -1);
}
