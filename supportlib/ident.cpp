/*
 * Keeps what a program says about itself, its debug and verbosity levels, and its output, error
 * and debug channels, all in the one static id. Setters have to fill it before option parsing,
 * help, version or usage read it; the verbose and debug rows of the standard options write their
 * levels back into it. Help, version and usage print through a channel and then end the process,
 * so control does not come back from them. Replacing a channel destroys the old one, except when a
 * filter is pushed on top of it.
 */
#include "ident.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "text.h"

namespace sup {

namespace {

// Strings and the option table are kept as the pointers given, not copied, so they must stay valid
// until their last use, which may be just before exit.
struct Identity {
	const char *name;
	const char *syntax;
	const char *description;
	const char *version;
	const char *date;
	const char *author;
	const char *vendor; // no setter: this program names no vendor
	const char *url;
	const char *legal;
	const char *contact;
	const OptionTable *options;
	MessageChannel *out;
	MessageChannel *err;
	MessageChannel *dbg;
	int debug_level;
	int verbosity;
};

// Constant initialisation has id zeroed before any constructor runs, so a value set from another
// static initialiser is not overwritten later.
constinit Identity id{};

constexpr size_t text_max = 8192;

// A null level counts as 1; otherwise it must point to an int, which is what the cast reads.
void handle_verbose(void *level)
{
	ident_set_verbosity(level ? *static_cast<int *>(level) : 1);
}

void handle_debug(void *level)
{
	ident_set_debug_level(level ? *static_cast<int *>(level) : 1);
}

constexpr OptionRow standard_rows[] = {
	{"help", 'h', nullptr, "Print a help message then exit", no_argument,
	 OPT_NONE, OPT_FUNCTION, nullptr, ident_help},
	{"version", 'V', nullptr, "Print a version message then exit",
	 no_argument, OPT_NONE, OPT_FUNCTION, nullptr, ident_version},
	{"verbose", 'v', "level", "Set the verbosity level", optional_argument,
	 OPT_INTEGER, OPT_FUNCTION, nullptr, handle_verbose},
	{"debug", 'd', "level", "Set the debugging level", optional_argument,
	 OPT_INTEGER, OPT_FUNCTION, nullptr, handle_debug},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

MessageChannel *replace(MessageChannel *&slot, MessageChannel *channel)
{
	// Setting the channel already in place must do nothing: destroying it first would leave the
	// slot pointing at a dead channel. After a real replacement, pointers fetched earlier from the
	// slot are no longer usable.
	if (channel != slot) {
		chan_destroy(slot);
		slot = channel;
	}
	return slot;
}

int install(MessageChannel *&slot, MessageChannel *channel)
{
	// A failed open leaves the old destination working, whereas passing null to ident_set_err or
	// ident_set_dbg empties the slot.
	if (!channel)
		return -1;
	replace(slot, channel);
	return 0;
}

} // namespace

const OptionTable ident_standard_options{nullptr, standard_rows};

const char *ident_set_name(const char *name) { return id.name = name; }
const char *ident_set_syntax(const char *syntax) { return id.syntax = syntax; }
const char *ident_set_description(const char *d) { return id.description = d; }
const char *ident_set_version(const char *version) { return id.version = version; }
const char *ident_set_date(const char *date) { return id.date = date; }
const char *ident_set_author(const char *author) { return id.author = author; }
const char *ident_set_url(const char *url) { return id.url = url; }
const char *ident_set_legal(const char *legal) { return id.legal = legal; }
const char *ident_set_contact(const char *contact) { return id.contact = contact; }

const OptionTable *ident_set_options(const OptionTable *options)
{
	return id.options = options;
}

const char *ident_name() { return id.name; }
const char *ident_author() { return id.author; }

int ident_parse_options(int argc, char **argv)
{
	char errbuf[optparse_error_max] = "";
	int index = optparse_parse(argc, argv, id.options, errbuf, sizeof errbuf);
	// ident_usage exits with status 1, so the caller never sees -1. The error text goes through
	// "%s" because it may itself contain a percent sign.
	if (index == -1)
		ident_usage("%s", errbuf);
	return index;
}

void ident_usage(const char *format, ...)
{
	char message[text_max];
	va_list args;
	va_start(args, format);
	if (vsnprintf(message, sizeof message, format, args) < 0)
		message[0] = '\0';
	va_end(args);
	char options[text_max] = "";
	if (id.options)
		optparse_help_text(options, sizeof options, id.options);
	size_t n = strlen(message);
	// Text still in the stdio buffer of stderr goes out before the message is handed to the
	// channel.
	fflush(stderr);
	// A newline is added only when the message is not empty and lacks one: "bad option" with name
	// "prog" and syntax "[-v]" gives "bad option", then "usage: prog [-v]" on its own line.
	chan_printf(id.err, "%s%susage: %s%s%s\n%s%s", message,
		    n && message[n - 1] != '\n' ? "\n" : "",
		    id.name ? id.name : "", id.name ? " " : "",
		    id.syntax ? id.syntax : "", *options ? "options:\n" : "",
		    options);
	exit(1);
}

namespace {

// Appends before, value and after when value is set.
void append_line(char *buf, const char *before, const char *value,
		 const char *after)
{
	// A null value drops its label too, so help shows no empty "Date: " line. buf must hold
	// text_max bytes, since its size is not passed.
	if (!value)
		return;
	text_append(buf, before, text_max);
	text_append(buf, value, text_max);
	text_append(buf, after, text_max);
}

} // namespace

void ident_help(void *)
{
	char buf[text_max];
	snprintf(buf, sizeof buf, "usage: %s %s\n", id.name ? id.name : "",
		 id.syntax ? id.syntax : "");
	if (id.options) {
		char options[text_max];
		text_append(buf, "options:\n", sizeof buf);
		text_append(buf, optparse_help_text(options, sizeof options, id.options),
			    sizeof buf);
	}
	append_line(buf, "\n", id.description, "\n");
	append_line(buf, "Name: ", id.name, "\n");
	append_line(buf, "Version: ", id.version, "\n");
	append_line(buf, "Date: ", id.date, "\n");
	append_line(buf, "Author: ", id.author, "\n");
	append_line(buf, "Vendor: ", id.vendor, "\n");
	append_line(buf, "URL: ", id.url, "\n");
	append_line(buf, "\n", id.legal, "\n");
	append_line(buf, "Report bugs to ", id.contact, "\n");
	chan_printf(id.out, "%s", buf);
	exit(0);
}

void ident_version(void *)
{
	// Name "prog" and version "1.2" print "prog-1.2"; with one of them missing the other stands
	// alone, and with neither nothing is printed.
	if (id.name && id.version)
		chan_printf(id.out, "%s-%s\n", id.name, id.version);
	else if (id.name || id.version)
		chan_printf(id.out, "%s\n", id.name ? id.name : id.version);
	exit(0);
}

void ident_init_destinations()
{
	ident_set_out(chan_fd_open(1));
	// Errors and debugging get separate channels on descriptor 2, because each slot destroys its
	// own channel when replaced; a shared one would vanish from under the other slot.
	ident_set_err(chan_fd_open(2));
	ident_set_dbg(chan_fd_open(2));
}

MessageChannel *ident_set_out(MessageChannel *channel) { return replace(id.out, channel); }
MessageChannel *ident_set_err(MessageChannel *channel) { return replace(id.err, channel); }
MessageChannel *ident_set_dbg(MessageChannel *channel) { return replace(id.dbg, channel); }
MessageChannel *ident_out() { return id.out; }
MessageChannel *ident_err() { return id.err; }
MessageChannel *ident_dbg() { return id.dbg; }

int ident_err_syslog(const char *ident, int option, int facility, int priority)
{
	return install(id.err, chan_syslog_open(ident, option, facility, priority));
}

int ident_dbg_syslog(const char *ident, int option, int facility, int priority)
{
	return install(id.dbg, chan_syslog_open(ident, option, facility, priority));
}

int ident_err_file(const char *path, off_t limit, int count)
{
	return install(id.err, chan_file_open(path, limit, count));
}

int ident_dbg_file(const char *path, off_t limit, int count)
{
	return install(id.dbg, chan_file_open(path, limit, count));
}

int ident_dbg_push_filter(ChannelFilter filter)
{
	MessageChannel *underlying = id.dbg;
	// The slot is emptied by hand rather than through replace, which would destroy the channel
	// that the filter is about to write to.
	id.dbg = nullptr;
	MessageChannel *filtered = chan_filter_open(filter, underlying);
	if (!filtered) {
		// The wrap failed: the destination stays empty, as documented.
		int err = errno;
		// Nothing else refers to the old channel by now, so it is destroyed here; errno is kept
		// for the caller across that call.
		chan_destroy(underlying);
		errno = err;
		return -1;
	}
	id.dbg = filtered;
	return 0;
}

int ident_set_debug_level(int level)
{
	// The old level is returned so that a caller can put it back later.
	int previous = id.debug_level;
	id.debug_level = level;
	return previous;
}

int ident_set_verbosity(int level)
{
	int previous = id.verbosity;
	id.verbosity = level;
	return previous;
}

int ident_debug_level() { return id.debug_level; }
int ident_verbosity() { return id.verbosity; }

} // namespace sup
