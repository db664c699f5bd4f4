/*
 * Checks the program identity record and what is printed from it: help, version and usage text,
 * option errors, message destinations and levels. Tests of the printing functions fill the record
 * inside a child process and compare its exit status and both output streams. The destination and
 * level tests run in the test process itself, so they put back the shared settings they change.
 */
#include "ident.h"

#include <cerrno>
#include <getopt.h>
#include <string>
#include <gtest/gtest.h>

#include "capture.h"
#include "diag.h"
#include "text.h"

using namespace sup;

namespace {

void ignore(void *) {}

// The row of nulls and zeros ends the list, as no length is passed along with it.
constexpr OptionRow own_rows[] = {
	{"name", 'n', "name", "Guarantee a single named instance", required_argument,
	 OPT_STRING, OPT_FUNCTION, nullptr, ignore},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

// Linking to the standard options makes their rows appear ahead of the program's own, with a blank
// line between the groups.
const OptionTable own_table{&ident_standard_options, own_rows};

const char *const own_options =
	"\n"
	"      -h, --help            - Print a help message then exit\n"
	"      -V, --version         - Print a version message then exit\n"
	"      -v, --verbose[=level] - Set the verbosity level\n"
	"      -d, --debug[=level]   - Set the debugging level\n"
	"\n"
	"      -n, --name=name       - Guarantee a single named instance\n";

// The identity record is process-wide: start each child from nothing.
void clear_identity()
{
	ident_set_name(nullptr);
	ident_set_syntax(nullptr);
	ident_set_description(nullptr);
	ident_set_version(nullptr);
	ident_set_date(nullptr);
	ident_set_author(nullptr);
	ident_set_url(nullptr);
	ident_set_legal(nullptr);
	ident_set_contact(nullptr);
	ident_set_options(nullptr);
}

void set_identity()
{
	ident_set_name("prog");
	ident_set_syntax("[options] [--] [cmd arg...]");
	ident_set_description("Does things.\n");
	ident_set_version("1.2");
	ident_set_date("2026-12-22");
	ident_set_author("A. Author <a@example.org>");
	ident_set_url("https://example.org/prog");
	ident_set_legal("Legal notice.");
	// The contact is read back from the record, so the author must be set first.
	ident_set_contact(ident_author());
	ident_set_options(&own_table);
}

} // namespace

// Help goes to standard output with status 0. The description already ends in a newline, and the
// expected text shows one blank line after it, not two.
TEST(IdentHelp, FullLayout)
{
	test::ChildResult r = test::run_child([] {
		set_identity();
		ident_help(nullptr);
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::string("usage: prog [options] [--] [cmd arg...]\n"
				     "options:\n") +
				 own_options +
				 "\nDoes things.\n\n"
				 "Name: prog\n"
				 "Version: 1.2\n"
				 "Date: 2026-12-22\n"
				 "Author: A. Author <a@example.org>\n"
				 "URL: https://example.org/prog\n"
				 "\nLegal notice.\n"
				 "Report bugs to A. Author <a@example.org>\n");
	EXPECT_EQ(r.err, "");
}

TEST(IdentHelp, OnlyWhatIsSet)
{
	test::ChildResult r = test::run_child([] {
		clear_identity();
		ident_set_name("prog");
		ident_help(nullptr);
	});
	EXPECT_EQ(r.status, 0);
	// The space after the name stays even when no syntax is set, while unset fields leave out
	// their whole line.
	EXPECT_EQ(r.out, "usage: prog \nName: prog\n");
}

// The hyphen appears only when both parts are set: "prog" and "1.2" give "prog-1.2", either alone
// stands by itself, and with neither not even a newline is printed.
TEST(IdentVersion, NameAndVersion)
{
	struct Case {
		const char *name;
		const char *version;
		const char *out;
	} cases[] = {
		{"prog", "1.2", "prog-1.2\n"},
		{"prog", nullptr, "prog\n"},
		{nullptr, "1.2", "1.2\n"},
		{nullptr, nullptr, ""},
	};
	for (const Case &c : cases) {
		test::ChildResult r = test::run_child([&] {
			clear_identity();
			ident_set_name(c.name);
			ident_set_version(c.version);
			ident_version(nullptr);
		});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, c.out);
	}
}

// Usage errors go to standard error with status 1. A newline is added to a message that lacks one
// and not doubled where it is present; an empty message adds no line at all.
TEST(IdentUsage, MessageUsageLineAndOptions)
{
	struct Case {
		const char *message;
		std::string err;
	} cases[] = {
		{"Invalid arguments: no command supplied",
		 "Invalid arguments: no command supplied\n"},
		{"Invalid --delay argument: 1 (Less than 10)\n",
		 "Invalid --delay argument: 1 (Less than 10)\n"},
		{"", ""},
	};
	for (const Case &c : cases) {
		test::ChildResult r = test::run_child([&] {
			set_identity();
			// The message is passed as an argument, not as the format, so a percent sign in it
			// would be printed literally.
			ident_usage("%s", c.message);
		});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err + "usage: prog [options] [--] [cmd arg...]\n"
					 "options:\n" + own_options);
		EXPECT_EQ(r.out, "");
	}
	test::ChildResult bare = test::run_child([] {
		clear_identity();
		ident_usage("x");
	});
	EXPECT_EQ(bare.status, 1);
	EXPECT_EQ(bare.err, "x\nusage: \n");
}

TEST(IdentParse, FailuresBecomeUsageErrors)
{
	test::ChildResult r = test::run_child([] {
		set_identity();
		char arg0[] = "prog", arg1[] = "--debug=zz";
		char *argv[] = {arg0, arg1, nullptr};
		// Zero makes glibc's getopt start from scratch, whatever an earlier scan in this process
		// left behind.
		optind = 0;
		ident_parse_options(2, argv);
	});
	EXPECT_EQ(r.status, 1);
	// rfind with position 0 can match only at the start, so this is a prefix test; the option list
	// that follows is not compared.
	EXPECT_EQ(r.err.rfind("prog: invalid --debug argument: not an integer\n"
			      "usage: prog [options] [--] [cmd arg...]\n", 0),
		  0u)
		<< r.err;
}

// An installed channel belongs to the identity record, which destroys it on replacement. The sinks
// count releases, showing that each channel is destroyed once, and not when it is installed again
// or when opening a new log file fails.
TEST(IdentDestinations, ReplacingDestroysTheOldChannel)
{
	test::Sink first, second;
	MessageChannel *a = test::sink_channel(&first);
	EXPECT_EQ(ident_set_err(a), a);
	EXPECT_EQ(ident_set_err(a), a); // the same channel again: kept
	EXPECT_EQ(first.releases, 0);
	ident_set_err(test::sink_channel(&second));
	EXPECT_EQ(first.releases, 1);

	errno = 0;
	EXPECT_EQ(ident_err_file("/nonexistent-dir/err.log"), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(second.releases, 0); // the failed install kept it
	ident_init_destinations();
	EXPECT_EQ(second.releases, 1);
}

namespace {

int tag_filter(char **result, const char *text, size_t length)
{
	// The text comes with a length, so the precision limits how much is read. The cast is needed
	// because printf takes that precision as an int.
	return sup::asprintf(result, "[tag] %.*s", int(length), text);
}

} // namespace

TEST(IdentDestinations, PushFilterWrapsTheDebugChannel)
{
	test::Sink sink;
	ident_set_dbg(test::sink_channel(&sink));
	ident_set_name("prog");
	// The level must reach 1 before a level 1 message is delivered.
	ident_set_debug_level(1);
	ASSERT_EQ(ident_dbg_push_filter(tag_filter), 0);
	diag_debug(1, "hello");
	// The tag comes before "prog: debug: ", so the filter receives the text with its prefix
	// already added.
	EXPECT_EQ(sink.text, "[tag] prog: debug: hello\n");

	errno = 0;
	// A failed push does not leave the old channel in place: the destination becomes null and the
	// sink has been released once.
	EXPECT_EQ(ident_dbg_push_filter(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(ident_dbg(), nullptr);
	diag_debug(1, "discarded"); // no destination: nothing happens
	EXPECT_EQ(sink.releases, 1);
	ident_set_debug_level(0);
	ident_init_destinations();
}

TEST(IdentLevels, SettersReturnThePreviousValue)
{
	// The starting value is set first, because an earlier test may have left another one behind.
	ident_set_verbosity(0);
	EXPECT_EQ(ident_set_verbosity(3), 0);
	EXPECT_EQ(ident_set_verbosity(0), 3);
	ident_set_debug_level(0);
	EXPECT_EQ(ident_set_debug_level(9), 0);
	EXPECT_EQ(ident_debug_level(), 9);
	EXPECT_EQ(ident_set_debug_level(0), 9);
}
