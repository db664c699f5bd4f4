// The option parser over any argument vector, with a table of every kind
// of row whose handlers only check what they are given.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "harness.h"
#include "optparse.h"

namespace {

// Where the argument vector's texts live: a text argument points into it.
const char *args_begin, *args_end;
// Nothing here reads or resets the counters and int_var; they are only places for the parser to
// store to.
int count_a, count_b, int_var;
char *str_var;

// Only the start is checked: the block ends in a NUL, so a text that starts inside it also ends
// inside it. Null fails too, hence the test in optional_text.
void check_text(void *arg)
{
	auto *p = static_cast<const char *>(arg);
	if (!p || p < args_begin || p >= args_end)
		fuzz::fail("text argument outside the argument vector");
}

void no_arg(void *arg)
{
	if (arg)
		fuzz::fail("argument for a row without one");
}

void required_int(void *arg)
{
	// Odd values leave errno set, as a handler may; the parser then fails.
	if (sup::optparse_int_arg(arg) == 7)
		errno = EDOM;
}

// The volatile read forces the load, so that a sanitizer can catch a pointer to memory that is
// gone.
void optional_int(void *arg)
{
	if (arg)
		(void)*static_cast<volatile int *>(arg);
}

void optional_text(void *arg)
{
	if (arg)
		check_text(arg);
}

using sup::OPT_FUNCTION;
using sup::OPT_INTEGER;
using sup::OPT_NONE;
using sup::OPT_STRING;
using sup::OPT_VARIABLE;

const sup::OptionRow second_rows[] = {
	{"count", 'c', nullptr, "shadowed by the first table's -c", no_argument, OPT_NONE,
	 OPT_VARIABLE, &count_b, nullptr},
	{"verbose", 'v', "level", "optional integer", optional_argument, OPT_INTEGER,
	 OPT_FUNCTION, nullptr, optional_int},
	{"count-b", 0, nullptr, "long only", no_argument, OPT_NONE, OPT_VARIABLE,
	 &count_b, nullptr},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};
const sup::OptionTable second{nullptr, second_rows};

const sup::OptionRow first_rows[] = {
	{"count", 'c', nullptr, "count", no_argument, OPT_NONE, OPT_VARIABLE, &count_a,
	 nullptr},
	{"flag", 'f', nullptr, "handler, no argument", no_argument, OPT_NONE,
	 OPT_FUNCTION, nullptr, no_arg},
	{"int-var", 'i', "#", "integer variable", required_argument, OPT_INTEGER,
	 OPT_VARIABLE, &int_var, nullptr},
	{"int", 'n', "#", "integer handler", required_argument, OPT_INTEGER,
	 OPT_FUNCTION, nullptr, required_int},
	{"opt-int", 'o', "#", "optional integer", optional_argument, OPT_INTEGER,
	 OPT_FUNCTION, nullptr, optional_int},
	{"str-var", 's', "text", "text variable", required_argument, OPT_STRING,
	 OPT_VARIABLE, &str_var, nullptr},
	{"str", 't', "text", "text handler", required_argument, OPT_STRING,
	 OPT_FUNCTION, nullptr, check_text},
	{"opt-str", 'p', "text", "optional text", optional_argument, OPT_STRING,
	 OPT_FUNCTION, nullptr, optional_text},
	{"question", '?', nullptr, "the letter getopt uses for errors", no_argument,
	 OPT_NONE, OPT_FUNCTION, nullptr, no_arg},
	{"str-long", 0, "text", "long only", required_argument, OPT_STRING,
	 OPT_FUNCTION, nullptr, check_text},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};
const sup::OptionTable first{&second, first_rows};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	// One block for all texts, so that a text argument can be placed.
	std::vector<char> block(data, data + size);
	// Ends the last text for strlen. It comes before any pointer into the block is taken, as
	// growing the vector may move its bytes.
	block.push_back('\0');
	std::vector<char *> argv{const_cast<char *>("prog")};
	// Each NUL ends one argument, empty ones included: "-c", NUL, NUL, "x" gives "-c", "" and "x".
	// Texts past 64 entries, prog counted, are dropped.
	for (size_t i = 0; i < block.size() && argv.size() < 64;) {
		argv.push_back(&block[i]);
		i += strlen(&block[i]) + 1;
	}
	int argc = int(argv.size());
	argv.push_back(nullptr);
	args_begin = block.data();
	args_end = block.data() + block.size();

	char errbuf[64];
	// The only NUL is the last byte: strncmp below stops there if the parser writes nothing, and
	// the memchr check fails if the parser overwrites it without ending its text.
	memset(errbuf, 'x', sizeof errbuf);
	errbuf[sizeof errbuf - 1] = '\0';
	opterr = 0; // getopt_long's own messages are noise here
	// Zero makes glibc's getopt start afresh, dropping its place in a group of short options left
	// by the previous input.
	optind = 0;
	errno = 0;
	int rc = sup::optparse_parse(argc, argv.data(), &first, errbuf, sizeof errbuf);
	if (rc == -1) {
		if (errno != EINVAL && errno != EDOM && errno != ERANGE)
			fuzz::fail("failure without its errno", std::to_string(errno));
		// EINVAL may come without a text, but ERANGE and EDOM, which required_int sets for 7, must
		// be described.
		if (errno != EINVAL && strncmp(errbuf, "prog: invalid ", 14) != 0)
			fuzz::fail("failure not described", errbuf);
	} else if (rc < 1 || rc > argc) {
		// argc itself is in range: no operand follows the options.
		fuzz::fail("first operand out of range", std::to_string(rc));
	}
	if (!memchr(errbuf, 0, sizeof errbuf))
		fuzz::fail("error text not terminated");
	if (str_var)
		check_text(str_var);
	// The block it points into is freed on return, so the next input must not find the old
	// pointer.
	str_var = nullptr;
	return 0;
}
