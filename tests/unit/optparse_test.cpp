/*
 * Tests the table-driven option parser, its integer conversion and the help text laid out from the
 * same kind of table. The rows of test_table store into globals or call handlers that log to
 * calls; parse resets these, runs one command line through optparse_parse and returns the index,
 * errno, message and reordered argv. Verbosity, debug level and getopt's position are shared by
 * the whole process, so parse resets them too.
 */
#include "optparse.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "ident.h"

using namespace sup;

namespace {

int flag;
int number;
char *text;
int handled_int;
std::vector<std::string> calls;

void on_value(void *arg)
{
	handled_int = optparse_int_arg(arg);
	calls.push_back("value " + std::to_string(handled_int));
}

void on_text(void *arg)
{
	calls.push_back(std::string("text ") + static_cast<char *>(arg));
}

// An optional argument left out arrives as null; otherwise arg points to the converted int, not to
// its text.
void on_maybe(void *arg)
{
	calls.push_back(arg ? "maybe " + std::to_string(*static_cast<int *>(arg))
			    : "maybe none");
}

void on_flag(void *arg)
{
	calls.push_back(arg ? "flag with arg" : "flag");
}

// A row gives the long name, the letter or 0 for none, the argument's name in the help, the
// description, getopt's argument kind and the value type, then a variable to set or a function to
// call. A null name ends the table.
constexpr OptionRow test_rows[] = {
	{"flag", 'f', nullptr, "Count", no_argument, OPT_NONE, OPT_VARIABLE, &flag, nullptr},
	{"number", 'n', "#", "Store", required_argument, OPT_INTEGER, OPT_VARIABLE,
	 &number, nullptr},
	{"text", 't', "s", "Store text", required_argument, OPT_STRING, OPT_VARIABLE,
	 &text, nullptr},
	{"value", 0, "#", "Handle", required_argument, OPT_INTEGER, OPT_FUNCTION,
	 nullptr, on_value},
	{"words", 'w', "s", "Handle text", required_argument, OPT_STRING, OPT_FUNCTION,
	 nullptr, on_text},
	{"maybe", 'm', "#", "Optional", optional_argument, OPT_INTEGER, OPT_FUNCTION,
	 nullptr, on_maybe},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

const OptionTable test_table{&ident_standard_options, test_rows};

struct Parse {
	int index;
	int err;
	std::string message;
	std::vector<std::string> argv;
};

// Parses a fresh copy of words (argv[0] is "prog") from the beginning.
Parse parse(std::vector<std::string> words)
{
	flag = number = handled_int = 0;
	text = nullptr;
	calls.clear();
	ident_set_verbosity(0);
	ident_set_debug_level(0);
	words.insert(words.begin(), "prog");
	// Static because text may be left pointing into argv; the words stay valid until the next
	// parse.
	static std::vector<std::vector<char>> storage;
	storage.clear();
	std::vector<char *> argv;
	for (const std::string &w : words) {
		storage.emplace_back(w.begin(), w.end());
		storage.back().push_back('\0');
	}
	for (auto &s : storage)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	// Shows whether the parser wrote a message: a failed integer conversion replaces this text,
	// while success and getopt's own errors must leave it.
	char errbuf[optparse_error_max] = "untouched";
	optind = 0;
	opterr = 0; // keep getopt_long's own complaints out of the test log
	errno = 0;
	Parse p;
	p.index = optparse_parse(int(words.size()), argv.data(), &test_table, errbuf,
				 sizeof errbuf);
	p.err = errno;
	p.message = errbuf;
	for (size_t i = 0; argv[i]; ++i)
		p.argv.push_back(argv[i]);
	opterr = 1;
	return p;
}

} // namespace

TEST(OptparseInt, ConvertsLikeStrtolBaseZero)
{
	// Out-of-range values clamp to the nearest int limit, even where a 64-bit long would hold
	// them, as with 4294967296. Text without a number, or with anything after it, gives 0 and
	// EDOM.
	struct Case {
		const char *text;
		int value;
		int err;
	} cases[] = {
		{"0x10", 16, 0},      {"010", 8, 0},         {" 12", 12, 0},
		{"-7", -7, 0},        {"2147483647", INT_MAX, 0},
		{"-2147483648", INT_MIN, 0},
		{"2147483648", INT_MAX, ERANGE}, {"4294967296", INT_MAX, ERANGE},
		{"99999999999999999999", INT_MAX, ERANGE},
		{"-4294967296", INT_MIN, ERANGE},
		{"", 0, EDOM},        {"x", 0, EDOM},        {"12 ", 0, EDOM},
		{"22x", 0, EDOM},     {"-", 0, EDOM},        {"0x", 0, EDOM},
	};
	for (const Case &c : cases) {
		// A value that no conversion sets, to prove that success leaves errno alone.
		errno = 12345;
		EXPECT_EQ(optparse_int(c.text), c.value) << '"' << c.text << '"';
		EXPECT_EQ(errno, c.err ? c.err : 12345) << '"' << c.text << '"';
	}
}

TEST(Optparse, StandardVerboseAndDebugArguments)
{
	// In the third case the separate 3 is an operand: index 2 points at it, and verbosity is the 1
	// of a bare -v.
	struct Case {
		std::vector<std::string> words;
		int verbosity;
		int debug;
		int index;
	} cases[] = {
		{{"-v"}, 1, 0, 2},
		{{"-v3"}, 3, 0, 2},
		{{"-v", "3"}, 1, 0, 2}, // optional arguments must be attached
		{{"--verbose=3"}, 3, 0, 2},
		{{"--verb=2"}, 2, 0, 2}, // unambiguous prefix
		{{"-d"}, 0, 1, 2},
		{{"--debug=0x10"}, 0, 16, 2},
		{{"-d9", "-v-1"}, -1, 9, 3},
	};
	for (const Case &c : cases) {
		Parse p = parse(c.words);
		EXPECT_EQ(p.index, c.index) << c.words[0];
		EXPECT_EQ(ident_verbosity(), c.verbosity) << c.words[0];
		EXPECT_EQ(ident_debug_level(), c.debug) << c.words[0];
		EXPECT_EQ(p.message, "untouched");
	}
	ident_set_verbosity(0);
	ident_set_debug_level(0);
}

TEST(Optparse, IntegerFailuresNameTheOptionAsTyped)
{
	// A long option is named in full even when abbreviated, so --deb is reported as --debug; a
	// short one is named by its letter.
	struct Case {
		std::vector<std::string> words;
		int err;
		const char *message;
	} cases[] = {
		{{"--debug="}, EDOM, "prog: invalid --debug argument: not an integer"},
		{{"--debug=x"}, EDOM, "prog: invalid --debug argument: not an integer"},
		{{"-dx"}, EDOM, "prog: invalid -d argument: not an integer"},
		{{"--deb=4294967296"}, ERANGE,
		 "prog: invalid --debug argument: integer out of range"},
		{{"-n", "12abc"}, EDOM, "prog: invalid -n argument: not an integer"},
		{{"--value=-9999999999"}, ERANGE,
		 "prog: invalid --value argument: integer out of range"},
	};
	for (const Case &c : cases) {
		Parse p = parse(c.words);
		EXPECT_EQ(p.index, -1) << c.words[0];
		EXPECT_EQ(p.err, c.err) << c.words[0];
		EXPECT_EQ(p.message, c.message);
	}
	ident_set_debug_level(0);
}

TEST(Optparse, FailedConversionsAreStillStoredOrHandled)
{
	// Nothing is rolled back on failure: the clamped value, or 0 for text that is no number, has
	// already reached the variable or handler when -1 comes back.
	Parse p = parse({"--number=4294967296"});
	EXPECT_EQ(p.index, -1);
	EXPECT_EQ(number, INT_MAX);
	p = parse({"--value", "abc"});
	EXPECT_EQ(p.index, -1);
	EXPECT_EQ(calls, std::vector<std::string>{"value 0"});
	p = parse({"--value=-4294967296"});
	EXPECT_EQ(calls, std::vector<std::string>{"value -2147483648"});
}

TEST(Optparse, ActionsByRowKind)
{
	// -ff and --flag count to 3, and 0x20 is 32. --value takes the next word even though it starts
	// with a dash. With prog there are 13 words, so the lone operand is at 12.
	Parse p = parse({"-ff", "--flag", "-n", "0x20", "--text=hello", "--value", "-5",
			 "-wabc", "-m", "-m7", "--maybe=8", "operand"});
	EXPECT_EQ(p.index, 12);
	EXPECT_EQ(flag, 3);
	EXPECT_EQ(number, 32);
	EXPECT_STREQ(text, "hello");
	EXPECT_EQ(calls, (std::vector<std::string>{"value -5", "text abc", "maybe none",
						   "maybe 7", "maybe 8"}));
}

TEST(Optparse, OptionsArePermutedUntilDoubleDash)
{
	// getopt_long moves cmd behind -f, so argv becomes prog -f cmd arg and 2 is the first operand.
	// After -- nothing is moved or parsed, and flag stays 0.
	Parse p = parse({"cmd", "-f", "arg"});
	EXPECT_EQ(flag, 1);
	ASSERT_EQ(p.index, 2);
	EXPECT_EQ(p.argv[2], "cmd");
	EXPECT_EQ(p.argv[3], "arg");

	p = parse({"--", "cmd", "-f"});
	EXPECT_EQ(flag, 0);
	ASSERT_EQ(p.index, 2);
	EXPECT_EQ(p.argv[2], "cmd");
	EXPECT_EQ(p.argv[3], "-f");
}

TEST(Optparse, UnknownOptionsAndMissingArgumentsFail)
{
	// getopt_long itself refuses these, hence EINVAL and no message: unknown options, missing
	// arguments, and an argument for an option that takes none.
	for (auto words : {std::vector<std::string>{"--bogus"}, {"-z"}, {"-n"},
			   {"--number"}, {"--flag=1"}}) {
		Parse p = parse(words);
		EXPECT_EQ(p.index, -1) << words[0];
		EXPECT_EQ(p.err, EINVAL) << words[0];
		EXPECT_EQ(p.message, "untouched");
	}
}

namespace {

// Rows for the layout cases: a newline ending a description adds a blank line, an optional
// argument goes in brackets, a missing letter leaves blanks, and a 58-letter word meets a
// 48-column limit.
constexpr OptionRow layout_rows[] = {
	{"user", 'u', "user[:group]", "Run the client as user[:group]",
	 required_argument, OPT_STRING, OPT_FUNCTION, nullptr, on_text},
	{"pty", 'p', "noecho", "Allocate a pseudo terminal for the client\n",
	 optional_argument, OPT_STRING, OPT_FUNCTION, nullptr, on_text},
	{"nocore", 0, nullptr, "Disallow core file generation (default)",
	 no_argument, OPT_NONE, OPT_FUNCTION, nullptr, on_flag},
	{"long", 'l', nullptr,
	 "This description is long enough that it has to be wrapped twice at "
	 "eighty columns, because forty-eight characters fit on one line",
	 no_argument, OPT_NONE, OPT_FUNCTION, nullptr, on_flag},
	{"word", 0, nullptr,
	 "Averyveryverylongwordthatcannotbebrokenanywhereatallreally then more",
	 no_argument, OPT_NONE, OPT_FUNCTION, nullptr, on_flag},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

constexpr OptionRow tail_rows[] = {
	{"x", 'x', nullptr, "Last", no_argument, OPT_NONE, OPT_FUNCTION, nullptr, on_flag},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

const OptionTable tail_table{nullptr, tail_rows};
const OptionTable layout_table{&tail_table, layout_rows};

} // namespace

TEST(OptparseHelp, ColumnsWrappingAndTableOrder)
{
	// W is 17 ("user" and "=user[:group]"): " - " at column 29, text at 32.
	char buf[8192];
	// The nested table comes first, yet shares the column width, so --x is padded as far as
	// --user. 80 - 32 leaves 48 columns for text; the overlong word is kept whole and runs past
	// them.
	std::string help = optparse_help_text(buf, sizeof buf, &layout_table);
	EXPECT_EQ(help,
		  "\n"
		  "      -x, --x                 - Last\n"
		  "\n"
		  "      -u, --user=user[:group] - Run the client as user[:group]\n"
		  "      -p, --pty[=noecho]      - Allocate a pseudo terminal for the client\n"
		  "\n"
		  "          --nocore            - Disallow core file generation (default)\n"
		  "      -l, --long              - This description is long enough that it has to\n"
		  "                                be wrapped twice at eighty columns, because\n"
		  "                                forty-eight characters fit on one line\n"
		  "          --word              - Averyveryverylongwordthatcannotbebrokenanywhereatallreally\n"
		  "                                then more\n");
}

TEST(OptparseHelp, OutputBeyondTheBufferIsCut)
{
	char buf[40];
	std::string help = optparse_help_text(buf, sizeof buf, &layout_table);
	// 39 characters and the terminator fill the 40 bytes, so the cut falls right after the blank
	// line that follows the first table.
	EXPECT_EQ(help, std::string("\n      -x, --x                 - Last\n\n   ").substr(0, 39));
}

TEST(OptparseHelp, AnEntryLongerThanItsWorkBufferIsCutInsideIt)
{
	// A name this wide leaves one column per piece, each piece indented by
	// 85 spaces: the entry outgrows its 8192-byte work buffer.
	const std::string name(70, 'n');
	std::string description;
	for (int i = 0; i < 200; ++i)
		description += "d ";
	const OptionRow rows[] = {
		{name.c_str(), 0, nullptr, description.c_str(), no_argument, OPT_NONE,
		 OPT_FUNCTION, nullptr, on_flag},
		{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
	};
	const OptionTable table{nullptr, rows};
	// 200 pieces of about 87 bytes come to some 17400, more than the work buffer but less than
	// buf, so the cut can't come from buf. 8191 below is the work buffer less its terminator.
	static char buf[3 * 8192];
	std::string help = optparse_help_text(buf, sizeof buf, &table);
	EXPECT_EQ(help.size(), 1 + 8191u); // the table's "\n", then the cut entry
	EXPECT_EQ(help.substr(0, 1 + 9 + 3 + 70), "\n" + std::string(9, ' ') + " --" + name);
}
