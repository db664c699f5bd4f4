// Table-driven command-line parsing over the permuting getopt_long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sup {

// Receives nothing (nullptr), the text argument, the integer argument itself
// (required integers, as optparse_int_arg reads it back) or a pointer to it
// (optional integers).
using OptionHandler = void (*)(void *arg);

enum : int { OPT_NONE = 0, OPT_INTEGER = 1, OPT_STRING = 2 };
enum : int { OPT_VARIABLE = 1, OPT_FUNCTION = 2 };

struct OptionRow {
	const char *long_name; // null ends the table
	int short_letter;      // 0: no short form
	const char *label;     // argument label for the help, or null
	const char *description;
	int has_arg; // no_argument, required_argument, optional_argument
	int type;    // OPT_INTEGER, OPT_STRING, or OPT_NONE
	int action;  // OPT_VARIABLE or OPT_FUNCTION
	void *variable;
	OptionHandler handler;
};

struct OptionTable {
	const OptionTable *next;
	const OptionRow *rows;
};

// Size of the error buffer ident_parse_options hands to optparse_parse.
constexpr size_t optparse_error_max = 256;

// The integer a required-integer handler was given.
inline int optparse_int_arg(void *arg)
{
	return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

int optparse_parse(int argc, char **argv, const OptionTable *tables,
		   char *errbuf, size_t errsize);
char *optparse_help_text(char *buf, size_t size, const OptionTable *tables);
int optparse_int(const char *text);

} // namespace sup
