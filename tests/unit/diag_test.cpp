/*
 * Pins the exact text, return values and exit status of the diagnostic calls. The fixture points
 * the output, error and debug channels at sinks, so a test sets a level, makes its calls and
 * compares whole strings. The fatal calls end the process and therefore run in a child, whose
 * status and error text are compared instead.
 */
#include "diag.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <gtest/gtest.h>

#include "capture.h"
#include "ident.h"

using namespace sup;

namespace {

// Routes all three destinations into sinks and restores the defaults after.
class DiagTest : public ::testing::Test {
protected:
	test::Sink out, err, dbg;

	void SetUp() override
	{
		ident_set_name("daemon");
		ident_set_out(test::sink_channel(&out));
		ident_set_err(test::sink_channel(&err));
		ident_set_dbg(test::sink_channel(&dbg));
		ident_set_debug_level(0);
		ident_set_verbosity(0);
	}

	void TearDown() override
	{
		// The sinks are members of the fixture and die with it, so the channels must let go of
		// them here.
		ident_init_destinations();
		ident_set_debug_level(0);
		ident_set_verbosity(0);
	}
};

} // namespace

TEST(DiagGate, ThresholdAndSections)
{
	// The low byte is a depth and the bits above it name a section. The sections must be equal and
	// the message no deeper than the level: 0x103 passes 0x102 but stops 0x104 as too deep and
	// plain 2 as having no section. 256 is section 1 at depth 0, so it stops plain 2 too.
	struct Case {
		int debug_level;
		int message_level;
		bool passes;
	} cases[] = {
		{0, 0, true},       {0, 1, false},      {1, 0, true},
		{1, 1, true},       {1, 2, false},      {9, 9, true},
		{9, 10, false},     {255, 255, true},   {256, 2, false},
		{0x1ff, 2, false},  {-1, 2, false},     {0x103, 0x102, true},
		{0x103, 0x104, false}, {0x203, 0x102, false}, {0x103, 2, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(diag_debug_passes(c.debug_level, c.message_level), c.passes)
			<< std::hex << c.debug_level << " " << c.message_level;
}

TEST_F(DiagTest, DebugLinesAreIndentedByDepth)
{
	ident_set_debug_level(9);
	diag_debug(2, "step %d", 2);
	diag_debug(10, "too deep");
	ident_set_debug_level(0x103);
	diag_debug(0x102, "section");
	ident_set_name(nullptr);
	ident_set_debug_level(1);
	diag_debug(1, "nameless");
	// The indent is the depth minus one, after the usual single space: depth 2 adds one space,
	// depth 1 none. A section adds its number in brackets, and a null name drops the prefix.
	EXPECT_EQ(dbg.text, "daemon: debug:  step 2\n"
			    "daemon: debug: [1]  section\n"
			    "debug: nameless\n");
	EXPECT_TRUE(err.text.empty());
}

TEST_F(DiagTest, DebugsysAppendsTheSavedError)
{
	ident_set_debug_level(1);
	errno = EACCES;
	diag_debugsys(1, "open %s", "x");
	EXPECT_EQ(dbg.text, std::string("daemon: debug: open x: ") + strerror(EACCES) + "\n");
}

TEST_F(DiagTest, VerboseGate)
{
	diag_verbose(1, "hidden");
	ident_set_verbosity(1);
	diag_verbose(1, "shown");
	diag_verbose(2, "hidden");
	ident_set_verbosity(-1);
	diag_verbose(5, "all");
	// Verbose lines indent by the full level, so level 5 puts five spaces after the usual one. A
	// verbosity of -1 lets even that level through.
	EXPECT_EQ(out.text, "daemon:  shown\ndaemon:      all\n");
}

TEST_F(DiagTest, MessagesAndErrors)
{
	diag_msg("plain %s", "text");
	// Unlike the error calls, diag_msg adds neither the name nor a newline.
	EXPECT_EQ(out.text, "plain text");
	EXPECT_EQ(error("bad %d", 7), -1);
	ASSERT_EQ(open("/nonexistent-file", O_RDONLY), -1);
	EXPECT_EQ(diag_errorsys("failed to open %s", "it"), -1);
	EXPECT_EQ(err.text, std::string("daemon: bad 7\n"
					"daemon: failed to open it: ") +
				    strerror(ENOENT) + "\n");
}

TEST_F(DiagTest, LongMessagesAreCut)
{
	std::string big(9000, 'x');
	error("%s", big.c_str());
	ASSERT_EQ(err.text.size(), diag_message_max - 1);
	// The limit counts the terminator and the 8 characters of the name prefix, and a cut line
	// loses its newline.
	EXPECT_EQ(err.text, "daemon: " + std::string(diag_message_max - 1 - 8, 'x'));
	diag_msg("%s", big.c_str());
	EXPECT_EQ(out.text, std::string(diag_message_max - 1, 'x'));
}

TEST(DiagFatal, ExitsWithStatusOne)
{
	test::ChildResult r = test::run_child([] {
		ident_set_name("web");
		diag_fatal("cannot go on: %s", "reason");
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "web: fatal: cannot go on: reason\n");

	r = test::run_child([] {
		ident_set_name("web");
		errno = ENOENT;
		diag_fatalsys("failed to open %s", "x");
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, std::string("web: fatal: failed to open x: ") + strerror(ENOENT) + "\n");

	r = test::run_child([] {
		ident_set_err(nullptr); // nowhere to report: still exits 1
		diag_fatal("unseen");
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
}

TEST(DiagFail, SetsErrno)
{
	errno = 0;
	EXPECT_EQ(diag_fail(ENAMETOOLONG), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	int *p = diag_fail_null(EINVAL);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(errno, EINVAL);
}
