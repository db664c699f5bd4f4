/*
 * Runs getopt_long from a chain of option tables and renders the same tables as help text.
 * optparse_parse flattens the chain into getopt_long's arrays, finds the row behind each result
 * and gives it to handle_row, which stores into the row's variable or calls its handler. A failed
 * conversion travels back through errno, cleared before each row and tested after it. getopt's
 * optind and optarg are process-wide, so parses must not overlap. For the help, the widest label
 * is measured first, so that descriptions line up across tables.
 */
#include "optparse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "text.h"

namespace sup {

namespace {

// getopt_long returns this code for a row whose short letter is '?'.
constexpr int question_code = 1;

size_t count_rows(const OptionTable *tables)
{
	size_t n = 0;
	for (const OptionTable *t = tables; t; t = t->next)
		for (const OptionRow *r = t->rows; r->long_name; ++r)
			++n;
	return n;
}

// index counts rows through the whole chain, in the order build_arrays fills longopts: with tables
// of 2 and 3 rows, index 3 is the second row of the second table.
const OptionRow *row_at(const OptionTable *tables, size_t index)
{
	for (const OptionTable *t = tables; t; t = t->next)
		for (const OptionRow *r = t->rows; r->long_name; ++r)
			if (index-- == 0)
				return r;
	return nullptr;
}

// The first match wins, as in getopt_long's own search of shortopts, so an earlier table's letter
// hides the same letter further down the chain.
const OptionRow *row_for_letter(const OptionTable *tables, int letter)
{
	for (const OptionTable *t = tables; t; t = t->next)
		for (const OptionRow *r = t->rows; r->long_name; ++r)
			if (r->short_letter && r->short_letter == letter)
				return r;
	return nullptr;
}

struct GetoptArrays {
	option *longopts;
	char *shortopts;
};

bool build_arrays(const OptionTable *tables, GetoptArrays &arrays)
{
	size_t n = count_rows(tables);
	arrays.longopts = static_cast<option *>(calloc(n + 1, sizeof(option)));
	arrays.shortopts = static_cast<char *>(malloc(3 * n + 1));
	if (!arrays.longopts || !arrays.shortopts)
		return false;
	size_t i = 0;
	char *s = arrays.shortopts;
	for (const OptionTable *t = tables; t; t = t->next) {
		for (const OptionRow *r = t->rows; r->long_name; ++r, ++i) {
			// With val 0 each long option returns 0, which tells it from a letter; its row is then
			// found by longindex.
			arrays.longopts[i] = option{r->long_name, r->has_arg,
						    nullptr, 0};
			if (!r->short_letter)
				continue;
			*s++ = static_cast<char>(r->short_letter == '?'
							 ? question_code
							 : r->short_letter);
			if (r->has_arg == required_argument)
				*s++ = ':';
			else if (r->has_arg == optional_argument) {
				*s++ = ':';
				*s++ = ':';
			}
		}
	}
	*s = '\0';
	return true;
}

void release_arrays(GetoptArrays &arrays)
{
	free(arrays.longopts);
	free(arrays.shortopts);
}

void handle_without_argument(const OptionRow &row)
{
	if (row.action == OPT_VARIABLE) {
		// An int counts its uses, so a flag given twice adds 2; a string variable keeps its value
		// when the optional argument is left out.
		if (row.type != OPT_STRING)
			++*static_cast<int *>(row.variable);
	} else if (row.action == OPT_FUNCTION) {
		row.handler(nullptr);
	}
}

void handle_with_argument(const OptionRow &row, char *arg)
{
	if (row.type == OPT_INTEGER) {
		// Stored or handed over even when the conversion failed; the
		// caller reports the failure afterwards.
		int v = optparse_int(arg);
		if (row.action == OPT_VARIABLE) {
			*static_cast<int *>(row.variable) = v;
		} else if (row.action == OPT_FUNCTION) {
			// By address, a handler can tell a missing argument (null) from 0, but v is gone once
			// this returns, so it must not keep the pointer.
			if (row.has_arg == optional_argument)
				row.handler(&v);
			else
				row.handler(reinterpret_cast<void *>(intptr_t{v}));
		}
	} else if (row.type == OPT_STRING) {
		if (row.action == OPT_VARIABLE)
			*static_cast<char **>(row.variable) = arg;
		else if (row.action == OPT_FUNCTION)
			row.handler(arg);
	}
}

void handle_row(const OptionRow &row)
{
	if (!optarg) {
		if (row.has_arg != required_argument)
			handle_without_argument(row);
	} else if (row.has_arg != no_argument) {
		handle_with_argument(row, optarg);
	}
}

void describe_failure(char *errbuf, size_t errsize, const char *argv0,
		      const OptionRow &row, bool is_short)
{
	char typed[256];
	if (is_short)
		snprintf(typed, sizeof typed, "-%c", row.short_letter);
	else
		snprintf(typed, sizeof typed, "--%s", row.long_name);
	snprintf(errbuf, errsize, "%s: invalid %s argument: %s", argv0, typed,
		 errno == EDOM ? "not an integer" : "integer out of range");
}

} // namespace

// Returns the index of the first non-option argument. -1 comes with EINVAL when getopt_long
// rejects an option, errbuf then untouched, or with EDOM or ERANGE for a bad integer. Rows handled
// before the failure keep their effect.
int optparse_parse(int argc, char **argv, const OptionTable *tables,
		   char *errbuf, size_t errsize)
{
	GetoptArrays arrays{};
	if (!build_arrays(tables, arrays)) {
		// Out of memory: treated as the end of the options.
		release_arrays(arrays);
		return optind;
	}
	for (;;) {
		// Reset for each option, because getopt_long sets it for long options only.
		int longindex = -1;
		int code = getopt_long(argc, argv, arrays.shortopts,
				       arrays.longopts, &longindex);
		if (code == -1)
			break;
		if (code == '?' || code == ':') {
			release_arrays(arrays);
			errno = EINVAL;
			return -1;
		}
		const OptionRow *row = nullptr;
		bool is_short = false;
		if (code != 0 && longindex == -1) {
			is_short = true;
			row = row_for_letter(tables,
					     code == question_code ? '?' : code);
		} else if (code == 0 && longindex >= 0) {
			row = row_at(tables, static_cast<size_t>(longindex));
		}
		if (!row)
			continue;
		errno = 0;
		handle_row(*row);
		if (errno == EDOM || errno == ERANGE) {
			if (errbuf)
				describe_failure(errbuf, errsize, argv[0], *row,
						 is_short);
			int err = errno;
			release_arrays(arrays);
			errno = err;
			return -1;
		}
	}
	release_arrays(arrays);
	return optind;
}

// Base 0 reads "0x10" as 16 and "010" as 8. Trailing text, as in "12k", gives 0 with EDOM; a
// number out of range is clamped with ERANGE. On success errno is as it was on entry.
int optparse_int(const char *text)
{
	int saved = errno;
	char *end = nullptr;
	errno = 0;
	long v = strtol(text, &end, 0);
	int range = errno;
	if (end == text || *end != '\0') {
		errno = EDOM;
		return 0;
	}
	if (v > INT_MAX || (range == ERANGE && v > 0)) {
		errno = ERANGE;
		return INT_MAX;
	}
	if (v < INT_MIN || (range == ERANGE && v < 0)) {
		errno = ERANGE;
		return INT_MIN;
	}
	errno = saved;
	return static_cast<int>(v);
}

namespace {

constexpr int help_columns = 80;
constexpr size_t entry_max = 8192;

// Must agree with what render_entry prints: "file" with label "PATH" is 9 wide with its "=", or 11
// with "[=" and "]".
size_t label_width(const OptionRow &row)
{
	size_t w = strlen(row.long_name);
	if (row.label)
		w += strlen(row.label) + (row.has_arg == optional_argument ? 3 : 1);
	return w;
}

size_t widest(const OptionTable *tables)
{
	size_t w = 0;
	for (const OptionTable *t = tables; t; t = t->next)
		for (const OptionRow *r = t->rows; r->long_name; ++r)
			if (label_width(*r) > w)
				w = label_width(*r);
	return w;
}

// column counts from the start of entry, not of its last line, so later lines add strlen(entry) to
// their indent.
void append_spaces(char *entry, size_t column)
{
	size_t used = strlen(entry);
	while (used < column && used + 1 < entry_max)
		entry[used++] = ' ';
	entry[used] = '\0';
}

void append_piece(char *entry, const char *piece, size_t n)
{
	size_t used = strlen(entry);
	if (used + 2 > entry_max) // not even the line end fits: the entry is cut
		return;
	if (used + n + 2 > entry_max)
		n = entry_max - used - 2;
	memcpy(entry + used, piece, n);
	entry[used + n] = '\n';
	entry[used + n + 1] = '\0';
}

// Wraps the description at 80 columns, starting at column indent.
void append_description(char *entry, const char *text, size_t indent)
{
	size_t avail = help_columns > indent ? help_columns - indent : 1;
	const char *rest = text;
	bool first = true;
	while (strlen(rest) > avail) {
		// The search starts one past the last column, so a word that just fills the line stays:
		// with avail 10, "abcdefghij kl" breaks at index 10.
		size_t brk = avail;
		while (brk > 0 && !isspace(static_cast<unsigned char>(rest[brk])))
			--brk;
		// The first word alone is too wide, so it is put out whole, past the margin.
		if (brk == 0 && !isspace(static_cast<unsigned char>(rest[0]))) {
			const char *space = strchr(rest, ' ');
			brk = space ? static_cast<size_t>(space - rest) : strlen(rest);
		}
		size_t n = brk;
		while (n > 0 && isspace(static_cast<unsigned char>(rest[n - 1])))
			--n;
		if (!first)
			append_spaces(entry, strlen(entry) + indent);
		append_piece(entry, rest, n);
		first = false;
		rest += brk;
		while (isspace(static_cast<unsigned char>(*rest)))
			++rest;
	}
	// first still holds for a short or empty description, which gets its line end here.
	if (*rest || first) {
		if (!first)
			append_spaces(entry, strlen(entry) + indent);
		append_piece(entry, rest, strlen(rest));
	}
}

void render_entry(char *entry, const OptionRow &row, size_t w)
{
	char head[entry_max];
	char letter[4] = "   ";
	if (row.short_letter)
		snprintf(letter, sizeof letter, "-%c,", row.short_letter);
	const char *open = "";
	const char *close = "";
	if (row.label) {
		open = row.has_arg == optional_argument ? "[=" : "=";
		close = row.has_arg == optional_argument ? "]" : "";
	}
	snprintf(head, sizeof head, "      %s --%s%s%s%s", letter, row.long_name,
		 open, row.label ? row.label : "", close);
	text_copy(entry, head, entry_max);
	// Twelve columns come before the name: six spaces, three for the letter, one space and "--".
	// The " - " then makes w + 15.
	append_spaces(entry, w + 12);
	text_append(entry, " - ", entry_max);
	append_description(entry, row.description ? row.description : "",
			   w + 15);
}

// Tables are shown from the end of the chain back to its head.
void render_tables(char *buf, size_t size, const OptionTable *table, size_t w)
{
	if (!table)
		return;
	render_tables(buf, size, table->next, w);
	text_append(buf, "\n", size);
	for (const OptionRow *r = table->rows; r->long_name; ++r) {
		char entry[entry_max];
		render_entry(entry, *r, w);
		text_append(buf, entry, size);
	}
}

} // namespace

char *optparse_help_text(char *buf, size_t size, const OptionTable *tables)
{
	if (size == 0)
		return buf;
	buf[0] = '\0';
	render_tables(buf, size, tables, widest(tables));
	return buf;
}

} // namespace sup
