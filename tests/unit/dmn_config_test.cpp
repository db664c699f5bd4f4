/*
 * Feeds small files to dmn_read_config and compares the logical lines and line numbers that its
 * callback receives. The object passed in comes back on success, and null reports a failure,
 * though lines delivered before the failure stay delivered.
 */
#include "dmn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"
#include "lim.h"

using namespace sup;
using test::SafeDir;

namespace {

struct Collected {
	std::vector<std::string> lines;
	std::vector<int> numbers;
};

void collect(void *obj, const char *, char *line, int lineno)
{
	auto *c = static_cast<Collected *>(obj);
	c->lines.push_back(line);
	c->numbers.push_back(lineno);
}

} // namespace

TEST(ReadConfig, LogicalLines)
{
	SafeDir dir;
	std::string path = dir / "conf";
	test::write_file(path,
			 "# a comment\n"
			 "a \\\n"
			 "  b # comment\n"
			 "\n"
			 "one \\\n"
			 "   # only a comment, between continued lines\n"
			 "two\n"
			 "x=1#cut here\n"
			 "dangling \\\n");
	Collected c;
	EXPECT_EQ(dmn_read_config(path.c_str(), &c, collect), &c);
	// Joining keeps the blanks on both sides of the backslash, so "a " and "  b" give three
	// spaces. A # cuts the line even with no blank before it, and the last line is dropped because
	// its continuation never comes.
	EXPECT_EQ(c.lines, (std::vector<std::string>{"a   b", "one two", "x=1"}));
	// A joined line carries the number of its last physical line: parts on 2 and 3 give 3.
	EXPECT_EQ(c.numbers, (std::vector<int>{3, 7, 8}));
	EXPECT_EQ(dmn_read_config((dir / "missing").c_str(), &c, collect), nullptr);
}

TEST(ReadConfig, LongLinesArriveInPiecesAndTheLogicalLineIsBounded)
{
	SafeDir dir;
	std::string path = dir / "conf";
	test::write_file(path, std::string(8191, 'a') + "bb\n");
	Collected c;
	EXPECT_EQ(dmn_read_config(path.c_str(), &c, collect), &c);
	// One read takes at most 8191 characters, and the leftover piece counts as a line of its own,
	// hence number 2.
	EXPECT_EQ(c.lines, (std::vector<std::string>{std::string(8191, 'a'), "bb"}));
	EXPECT_EQ(c.numbers, (std::vector<int>{1, 2}));

	test::write_file(path, "first\n" + std::string(5000, 'x') + "\\\n" +
				       std::string(5000, 'y') + "\nnever\n");
	Collected d;
	// The joined 5000 + 5000 characters exceed the bound, which ends the reading before the last
	// line.
	EXPECT_EQ(dmn_read_config(path.c_str(), &d, collect), nullptr);
	EXPECT_EQ(d.lines, std::vector<std::string>{"first"});
}
