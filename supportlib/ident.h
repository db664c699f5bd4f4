// The program's description of itself: name, usage syntax, help texts,
// option tables, message destinations and the verbosity and debug levels.
// Texts are owned by the caller, who keeps them alive.
#pragma once

#include "chan.h"
#include "optparse.h"

namespace sup {

// help, version, verbose and debug: chained after a program's own table.
extern const OptionTable ident_standard_options;

const char *ident_set_name(const char *name);
const char *ident_set_syntax(const char *syntax);
const char *ident_set_description(const char *description);
const char *ident_set_version(const char *version);
const char *ident_set_date(const char *date);
const char *ident_set_author(const char *author);
const char *ident_set_url(const char *url);
const char *ident_set_legal(const char *legal);
const char *ident_set_contact(const char *contact);
const OptionTable *ident_set_options(const OptionTable *options);

const char *ident_name();
const char *ident_author();

int ident_parse_options(int argc, char **argv);
[[noreturn]] void ident_usage(const char *format, ...)
	__attribute__((format(printf, 1, 2)));
[[noreturn]] void ident_help(void *ignored);
[[noreturn]] void ident_version(void *ignored);

// Destinations.  Each set destroys the channel it replaces.
void ident_init_destinations();
MessageChannel *ident_set_out(MessageChannel *channel);
MessageChannel *ident_set_err(MessageChannel *channel);
MessageChannel *ident_set_dbg(MessageChannel *channel);
MessageChannel *ident_out();
MessageChannel *ident_err();
MessageChannel *ident_dbg();
int ident_err_syslog(const char *ident, int option, int facility, int priority);
int ident_dbg_syslog(const char *ident, int option, int facility, int priority);
// Log files, kept below limit bytes by rotation when it is not 0.
int ident_err_file(const char *path, off_t limit = 0, int count = 1);
int ident_dbg_file(const char *path, off_t limit = 0, int count = 1);
int ident_dbg_push_filter(ChannelFilter filter);

// Levels; the setters return the previous value.
int ident_set_debug_level(int level);
int ident_set_verbosity(int level);
int ident_debug_level();
int ident_verbosity();

} // namespace sup
