/*
 * Checks the growing text buffer, the splitter that returns tokens in a list, and the bounded copy
 * and append on plain arrays. Buffer capacities are powers of two and include the terminator,
 * while lengths leave it out. A buffer ends either in text_release() or in text_take(), which
 * leaves the caller a string to free.
 */
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace sup;

namespace {

Text *format(size_t min_capacity, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

Text *format(size_t min_capacity, const char *fmt, ...)
{
	// text_format() takes a va_list, so this wrapper turns ordinary arguments into one.
	va_list args;
	va_start(args, fmt);
	Text *t = text_format(min_capacity, fmt, args);
	va_end(args);
	return t;
}

std::vector<std::string> split(const char *s, const char *delims)
{
	std::vector<std::string> tokens;
	Seq *seq = text_split(s, delims);
	EXPECT_NE(seq, nullptr);
	// Tokens are copied out before the list is released. After a failed split the null list gives
	// -1 here, and the loop does not start.
	while (seq_has_next(seq) == 1)
		tokens.push_back(text_data(static_cast<Text *>(seq_next(seq))));
	seq_release(seq);
	return tokens;
}

} // namespace

TEST(Text, AsprintfBuildsTheString)
{
	char *path = nullptr;
	// The qualifier is needed because the C library may declare an asprintf() of its own, which
	// would make the call ambiguous. The length is 8 + 1 + 3 + 4 = 16, without the terminator.
	EXPECT_EQ(sup::asprintf(&path, "%s/%s.pid", "/var/run", "web"), 16);
	EXPECT_STREQ(path, "/var/run/web.pid");
	free(path);
}

TEST(Text, FormatStartsAtThePowerOfTwoAndDoublesUntilItFits)
{
	struct Case {
		size_t min;
		size_t chars;
		// A minimum of 3 rounds up to 4. 31 characters and the terminator just fill 32, 32
		// characters need 33 bytes and so 64, and 100 need 101, which takes two doublings to 128.
		size_t capacity;
	} cases[] = {
		{0, 0, 1},   {1, 0, 1},   {3, 2, 4},     {32, 31, 32},
		{32, 32, 64}, {32, 100, 128}, {1000, 5, 1024},
	};
	for (const Case &c : cases) {
		std::string s(c.chars, 'x');
		Text *t = format(c.min, "%s", s.c_str());
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->capacity, c.capacity) << c.min << "/" << c.chars;
		EXPECT_EQ(text_length(t), ssize_t(c.chars));
		EXPECT_EQ(std::string(text_data(t)), s);
		text_release(t);
	}
	errno = 0;
	// size_t{1} keeps the shift out of int, where it would not fit.
	EXPECT_EQ(format((size_t{1} << 31) + 1, "x"), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST(Text, SplitYieldsOnlyNonEmptyTokens)
{
	using V = std::vector<std::string>;
	struct Case {
		const char *s;
		const char *delims;
		// Only delimiters are dropped: the blank after a comma stays in its token. An empty
		// delimiter string makes each character a token.
		V tokens;
	} cases[] = {
		{"  sleep   10 ", " ", {"sleep", "10"}},
		{"a  b", " ", {"a", "b"}},
		{"", ",", {}},
		{",,,", ",", {}},
		{"a\tb c", " ", {"a\tb", "c"}},
		{"respawn, acceptable=20", ",", {"respawn", " acceptable=20"}},
		{"abc", "", {"a", "b", "c"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(split(c.s, c.delims), c.tokens) << '"' << c.s << '"';
	errno = 0;
	EXPECT_EQ(text_split(nullptr, " "), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(text_split("a", nullptr), nullptr);
}

TEST(Text, SubstringAndAccessors)
{
	Text *t = text_substring("daemon", 0, 3);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(text_data(t), "dae");
	EXPECT_EQ(text_length(t), 3);
	EXPECT_EQ(t->capacity, 4u);
	text_release(t);
	errno = 0;
	EXPECT_EQ(text_data(nullptr), nullptr);
	EXPECT_EQ(text_length(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	text_release(nullptr);
}

TEST(Text, AddGrowsByPowersOfTwoAndTakeHandsOverTheData)
{
	Text *t = text_substring("", 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->capacity, 1u);
	ASSERT_EQ(text_add(t, "abc", 3), 0);
	EXPECT_EQ(t->capacity, 4u);
	ASSERT_EQ(text_add(t, "de", 2), 0);
	// Five characters and the terminator need 6 bytes, so 4 doubles to 8.
	EXPECT_EQ(t->capacity, 8u);
	ASSERT_EQ(text_add(t, "", 0), 0);
	EXPECT_STREQ(text_data(t), "abcde");
	EXPECT_EQ(text_length(t), 5);
	errno = 0;
	EXPECT_EQ(text_add(nullptr, "x", 1), -1);
	EXPECT_EQ(text_add(t, nullptr, 1), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_STREQ(text_data(t), "abcde");
	char *data = text_take(t);
	EXPECT_STREQ(data, "abcde");
	free(data);
	EXPECT_EQ(text_take(nullptr), nullptr);
}

TEST(Text, CopyIsBoundedAndReportsTheSourceLength)
{
	struct Case {
		const char *src;
		size_t size;
		const char *result;
	} cases[] = {
		{"daemon", 4, "dae"}, {"daemon", 7, "daemon"}, {"daemon", 1, ""},
		{"", 4, ""},
	};
	for (const Case &c : cases) {
		char buf[16] = "untouched";
		// The result is the full source length even when the copy is cut, so a result of at least
		// size means truncation: 6 against 4 for "dae".
		EXPECT_EQ(text_copy(buf, c.src, c.size), strlen(c.src));
		EXPECT_STREQ(buf, c.result) << c.size;
	}
	char buf[4] = "abc";
	// Size 0 leaves no room even for a terminator, so nothing is written.
	EXPECT_EQ(text_copy(buf, "daemon", 0), 6u);
	EXPECT_STREQ(buf, "abc");
}

TEST(Text, AppendIsBoundedAndReportsTheLengthItTriedFor)
{
	struct Case {
		size_t size;
		const char *result;
		// Always 2 + 2 = 4, whatever fits. Size 4 leaves 4 - 2 - 1 = 1 character, hence "--x".
		size_t length;
	} cases[] = {{5, "--xy", 4}, {4, "--x", 4}, {3, "--", 4}, {16, "--xy", 4}};
	for (const Case &c : cases) {
		char buf[16] = "--";
		EXPECT_EQ(text_append(buf, "xy", c.size), c.length) << c.size;
		EXPECT_STREQ(buf, c.result) << c.size;
	}
	char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within the size
	// Without a terminator the whole size counts as the existing length, 4 + 2 = 6, and the array
	// stays as it is.
	EXPECT_EQ(text_append(full, "xy", sizeof full), 6u);
	EXPECT_EQ(std::string(full, 4), "abcd");
}
