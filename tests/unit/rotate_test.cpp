#include "rotate.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"

using namespace sup;
using test::SafeDir;

namespace {

constexpr int append = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

// What is kept for path, oldest first.
std::vector<std::string> kept(const std::string &path, int count)
{
	std::vector<std::string> files;
	for (int i = count; i >= 1; --i) {
		std::string old = path + "." + std::to_string(i);
		if (access(old.c_str(), F_OK) == 0)
			files.push_back(test::read_file(old));
	}
	files.push_back(test::read_file(path));
	return files;
}

// Writes the pieces through a rotation of limit bytes; what is kept.
std::vector<std::string> through(const std::string &path, off_t limit, int count,
				 const std::vector<std::string> &pieces)
{
	Rotation *r = rotate_open(path.c_str(), append, 0644, limit, count);
	EXPECT_NE(r, nullptr);
	if (!r)
		return {};
	for (const std::string &p : pieces)
		EXPECT_EQ(rotate_write(r, p.data(), p.size()), ssize_t(p.size()));
	EXPECT_EQ(r->error, 0);
	rotate_close(r);
	return kept(path, count);
}

} // namespace

TEST(Rotate, CutsAtLineEndsAndMovesAPartialLine)
{
	SafeDir dir;
	struct Case {
		std::vector<std::string> pieces;
		std::vector<std::string> files;
	} cases[] = {
		// Up to the size: no rotation.
		{{"aaaa\n", "bbbb\ncc"}, {"aaaa\nbbbb\ncc"}},
		// The old file gets what fits up to its last newline.
		{{"aaaa\nbbbb\nccc"}, {"aaaa\nbbbb\n", "ccc"}},
		// A partial line written earlier moves whole to the new file.
		{{"aaaa\nbb", "bb\nccc"}, {"aaaa\nbbbb\n", "ccc"}},
		{{"aaaa\nbbbb\nbb", "b"}, {"aaaa\nbbbb\n", "bbb"}},
		{{"aaaa\nbbbb\nc", "c", "c\n"}, {"aaaa\nbbbb\n", "ccc\n"}},
		// A line longer than a file starts one and is cut at the size.
		{{"0123456789abcdef\nx\n"}, {"0123456789ab", "cdef\nx\n"}},
		{{"aaa\n0123456789abcdef\n"}, {"aaa\n", "0123456789ab", "cdef\n"}},
		// One already known to be too long fills the file it is in.
		{{"aaa\n012345", "6789abcdef\n"}, {"aaa\n01234567", "89abcdef\n"}},
	};
	int n = 0;
	for (const Case &c : cases) {
		std::string path = dir / ("f" + std::to_string(n++));
		EXPECT_EQ(through(path, 12, 5, c.pieces), c.files) << path;
	}
}

TEST(Rotate, KeepsCountOldFiles)
{
	SafeDir dir;
	std::string path = dir / "f";
	std::vector<std::string> pieces;
	for (int i = 0; i < 10; ++i)
		pieces.push_back("line" + std::to_string(i) + "\n");
	EXPECT_EQ(through(path, 12, 2, pieces),
		  (std::vector<std::string>{"line4\nline5\n", "line6\nline7\n", "line8\nline9\n"}));
}

TEST(Rotate, ParsesSizesAndCounts)
{
	struct Case {
		const char *spec;
		int err;
		off_t limit;
		int count;
	} cases[] = {
		{"1024", 0, 1024, 1},  {"1k", 0, 1024, 1},        {"16M,4", 0, 16 << 20, 4},
		{"2G,99", 0, off_t(2) << 30, 99}, {"1023", ERANGE, 0, 0}, {"1M,0", EDOM, 0, 0},
		{"1M,100", EDOM, 0, 0}, {"1M,", EINVAL, 0, 0},    {"x", EINVAL, 0, 0},
		{"1T", EINVAL, 0, 0},   {"-1k", EINVAL, 0, 0},    {"99999999999999999999", EOVERFLOW, 0, 0},
	};
	for (const Case &c : cases) {
		off_t limit = 0;
		int count = 0;
		errno = 0;
		int rc = rotate_parse(c.spec, &limit, &count);
		EXPECT_EQ(rc, c.err ? -1 : 0) << c.spec;
		EXPECT_EQ(errno, c.err) << c.spec;
		if (!c.err) {
			EXPECT_EQ(limit, c.limit) << c.spec;
			EXPECT_EQ(count, c.count) << c.spec;
		}
	}
}

TEST(Rotate, LinesOthersAppendedMoveWithTheRotation)
{
	// Another writer (a child between fork and exec, another supervisor)
	// appends whole lines of its own: the next rotation takes them along,
	// and the file rotated away stays within the limit.
	SafeDir dir;
	std::string path = dir / "log";
	Rotation *r = rotate_open(path.c_str(), append, 0644, 32, 2);
	ASSERT_NE(r, nullptr);
	std::string ours = "ours: first line 20\n", theirs = "a child's line, 20b\n";
	ASSERT_EQ(rotate_write(r, ours.data(), ours.size()), ssize_t(ours.size()));
	int other = open(path.c_str(), append);
	ASSERT_EQ(write(other, theirs.data(), theirs.size()), ssize_t(theirs.size()));
	close(other);
	ASSERT_EQ(rotate_write(r, "next\n", 5), 5);
	rotate_close(r);
	EXPECT_EQ(kept(path, 2), (std::vector<std::string>{ours, theirs + "next\n"}));
}

TEST(Rotate, AMovedLineIsWrittenWholeOrItsErrorTold)
{
	// The partial line moves to the new file.  Where files may not grow past
	// 4 bytes, the move's write falls short and the rest of it fails: the
	// line stays in the old file, and the error told is that of the write
	// that failed.
	struct Case {
		rlim_t file_size;
		ssize_t written;
		int error;
		std::vector<std::string> files;
	} cases[] = {
		{RLIM_INFINITY, 5, 0, {"0123456789abcdefghij\n", "partialline\n"}},
		{4, -1, EFBIG, {"0123456789abcdefghij\npartial", "line"}},
	};
	SafeDir dir;
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
	int n = 0;
	for (const Case &c : cases) {
		std::string path = dir / ("f" + std::to_string(n++));
		Rotation *r = rotate_open(path.c_str(), append, 0644, 32, 2);
		ASSERT_NE(r, nullptr);
		std::string first = "0123456789abcdefghij\npartial";
		ASSERT_EQ(rotate_write(r, first.data(), first.size()), ssize_t(first.size()));
		struct rlimit small = saved;
		small.rlim_cur = c.file_size;
		ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
		ssize_t written = rotate_write(r, "line\n", 5);
		int err = errno;
		setrlimit(RLIMIT_FSIZE, &saved);
		EXPECT_EQ(written, c.written) << path;
		if (c.written == -1) {
			EXPECT_EQ(err, c.error) << path;
		}
		EXPECT_EQ(r->error, c.error) << path;
		rotate_close(r);
		EXPECT_EQ(kept(path, 2), c.files) << path;
	}
	signal(SIGXFSZ, was);
}

TEST(Rotate, OneFileOneRecord)
{
	// Destinations of one process that name one rotated file, by any path,
	// share its record; without a limit, or on other files, each has its
	// own.
	SafeDir dir;
	std::string a = dir / "a", b = dir / "b", linked = dir / "link";
	test::write_file(a, "");
	ASSERT_EQ(link(a.c_str(), linked.c_str()), 0);
	struct Case {
		std::string first, second;
		off_t limit;
		bool shared;
	} cases[] = {
		{a, a, 32, true},
		{a, linked, 32, true},
		{a, b, 32, false},
		{a, a, 0, false},
	};
	for (const Case &c : cases) {
		Rotation *one = rotate_open(c.first.c_str(), append, 0644, c.limit, 2);
		Rotation *two = rotate_open(c.second.c_str(), append, 0644, c.limit, 2);
		ASSERT_TRUE(one && two);
		EXPECT_EQ(one == two, c.shared) << c.second << " " << c.limit;
		EXPECT_EQ(one->users, c.shared ? 2 : 1);
		rotate_close(two);
		if (c.shared) {
			EXPECT_EQ(one->users, 1);
		}
		rotate_close(one);
	}
}
