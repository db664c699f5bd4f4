/*
 * Turns the supervisor's options into fields of g. The rows table ties each option either to a
 * variable in g or to a handler, which typically expands or converts its argument, checks it and
 * stores the result. Options are gone over in three passes (command line, configuration file,
 * command line again), told apart by g.done_options and g.done_config, so a handler can run more
 * than once for one option. Handlers count on ident_usage not returning: the code after a failed
 * check uses the value as valid.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "client_limits.h"
#include "destinations.h"
#include "diag.h"
#include "expand.h"
#include "pidfiles.h"
#include "respawn.h"
#include "ident.h"
#include "seq.h"
#include "stamp.h"
#include "state.h"
#include "text.h"

// Declared outside namespace sup so that it names the C library's variable; inside, it would
// declare a different one, sup::environ.
extern char **environ;

namespace sup {

// Order matters where a number occurs twice: 6 maps back to abrt, 17 to cld and 29 to poll. The
// array size must match the number of entries, because a spare element would have a null name,
// which signal_by_name would hand to strcasecmp.
const std::array<SignalName, 34> signal_names{{
	{"hup", 1},     {"int", 2},    {"quit", 3},   {"ill", 4},    {"trap", 5},
	{"abrt", 6},    {"iot", 6},    {"bus", 7},    {"fpe", 8},    {"kill", 9},
	{"usr1", 10},   {"segv", 11},  {"usr2", 12},  {"pipe", 13},  {"alrm", 14},
	{"term", 15},   {"stkflt", 16}, {"cld", 17},  {"chld", 17},  {"cont", 18},
	{"stop", 19},   {"tstp", 20},  {"ttin", 21},  {"ttou", 22},  {"urg", 23},
	{"xcpu", 24},   {"xfsz", 25},  {"vtalrm", 26}, {"prof", 27}, {"winch", 28},
	{"poll", 29},   {"io", 29},    {"pwr", 30},   {"sys", 31},
}};

const SignalName *signal_by_name(const char *text)
{
	// "SIGTERM", "sigterm" and "term" all find the same row. Dropping the prefix loses nothing, as
	// no name in the table begins with "sig".
	const char *name = strncasecmp(text, "sig", 3) == 0 ? text + 3 : text;
	for (const SignalName &s : signal_names)
		if (strcasecmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

namespace {

// These bounds on --acceptable, --delay and --attempts hold only while g.idiot is unset.
constexpr int min_acceptable = 10;
constexpr int min_delay = 10;
constexpr int max_attempts = 100;

// Valid only for options whose row is of type OPT_STRING; integer rows are read with
// optparse_int_arg instead.
const char *text_arg(void *arg)
{
	return static_cast<const char *>(arg);
}

// Which of the three passes over the options is running.
bool in_second_command_line_pass() { return g.done_config; }
// With both flags still unset, the first command-line pass is running.
bool in_configuration_pass() { return g.done_options && !g.done_config; }

// --name, --user and --chroot take effect in the first command-line pass
// only: nothing more in the second, a usage error in a configuration file.
bool first_command_line_pass_only(const char *option, const char *spec)
{
	if (in_second_command_line_pass())
		return false;
	if (in_configuration_pass())
		ident_usage("Misplaced option: --%s=%s in config file (Must be on "
			    "the command line)",
			    option, spec);
	return true;
}

// The options that only store their expanded text: trace, expand, store,
// trace.
void store_text(const char *handler, const char *name, char **field, void *arg)
{
	diag_debug(1, "%s(spec = %s)", handler, text_arg(arg));
	*field = expand_argument(text_arg(arg));
	diag_debug(2, "%s = %s", name, *field);
}

void handle_config_option(void *arg)
{
	store_text("handle_config_option", "config", &g.config, arg);
}

void handle_name_option(void *arg)
{
	const char *spec = text_arg(arg);
	diag_debug(1, "handle_name_option(spec = %s)", spec);
	if (!first_command_line_pass_only("name", spec))
		return;
	char *name = expand_argument(spec);
	// '/' is not accepted, so the name stays a single path component when construct_pidfile_path
	// puts it under g.pidfiles.
	if (!text_only_alnum_and(name, "-._"))
		ident_usage("Invalid --name argument: '%s' (Must consist entirely "
			    "of [-._a-zA-Z0-9])",
			    name);
	g.name = name;
	diag_debug(2, "name = %s", g.name);
}

void handle_command_option(void *arg)
{
	store_text("handle_command_option", "command", &g.command, arg);
}

// Looks only at the group's own member list, which usually leaves out users who have the group as
// their primary one; the caller checks that case itself. A null list counts as empty.
bool is_member(const struct group &gr, const char *user)
{
	for (char **m = gr.gr_mem; m && *m; ++m)
		if (strcmp(*m, user) == 0)
			return true;
	return false;
}

// "user[:group]" (or "user.group") into g.user and g.group, each cut to
// its buffer and left null when empty; without a group, the client gets
// the user's supplementary groups.
void store_user_and_group(const char *text)
{
	// A colon wins over a dot wherever it stands: "a.b:staff" is user "a.b" in group "staff",
	// while "a.b" alone is user "a" in group "b".
	const char *sep = strchr(text, ':');
	if (!sep)
		sep = strchr(text, '.');
	size_t user_len = sep ? size_t(sep - text) : strlen(text);
	const char *group = sep ? sep + 1 : "";
	// Reset first, so that an empty part stays null and nothing remains from an earlier call:
	// ":staff" leaves g.user null, which handle_user_option rejects, and "www:" is the same as
	// "www".
	g.user = g.group = nullptr;
	if (user_len) {
		size_t n = user_len < sizeof g.user_buf ? user_len : sizeof g.user_buf - 1;
		memcpy(g.user_buf, text, n);
		g.user_buf[n] = '\0';
		g.user = g.user_buf;
	}
	if (*group) {
		text_copy(g.group_buf, group, sizeof g.group_buf);
		g.group = g.group_buf;
	}
	g.init_groups = g.group ? 0 : 1;
}

void handle_user_option(void *arg)
{
	const char *spec = text_arg(arg);
	diag_debug(1, "handle_user_option(spec = %s)", spec);
	if (!first_command_line_pass_only("user", spec))
		return;
	if (!running_as_root())
		ident_usage("Invalid option: --user (Only works for root)");
	char *text = expand_argument(spec);
	diag_debug(2, "user = %s", text);
	store_user_and_group(text);
	if (!g.user)
		ident_usage("Invalid --user argument: '%s' (No user name)", text);
	struct passwd *pw = getpwnam(g.user);
	if (!pw)
		ident_usage("Invalid --user argument: '%s' (Unknown user %s)", text,
			    g.user);
	g.uid = static_cast<int>(pw->pw_uid);
	// The primary group is the default; a named group replaces it below once membership is
	// established.
	g.gid = static_cast<int>(pw->pw_gid);
	if (g.group) {
		// getgrnam keeps its result apart from getpwnam's, so pw can still be read after this
		// call.
		struct group *gr = getgrnam(g.group);
		if (!gr)
			ident_usage("Invalid --user argument: '%s' (Unknown group %s)",
				    text, g.group);
		if (gr->gr_gid != pw->pw_gid && !is_member(*gr, g.user))
			ident_usage("Invalid --user argument: '%s' (User %s is not in "
				    "group %s)",
				    text, g.user, g.group);
		g.gid = static_cast<int>(gr->gr_gid);
	}
}

void handle_chroot_option(void *arg)
{
	const char *spec = text_arg(arg);
	diag_debug(1, "handle_chroot_option(spec = %s)", spec);
	if (!first_command_line_pass_only("chroot", spec))
		return;
	g.chroot = expand_argument(spec);
	diag_debug(2, "chroot = %s", g.chroot);
}

void handle_chdir_option(void *arg)
{
	store_text("handle_chdir_option", "chdir", &g.chdir, arg);
}

void handle_umask_option(void *arg)
{
	diag_debug(1, "handle_umask_option(spec = %s)", text_arg(arg));
	char *text = expand_argument(text_arg(arg));
	char *end = nullptr;
	errno = 0;
	// The base is 8 with or without a leading zero: "22" and "022" both give 18. "028" stops at
	// the 8, so end does not reach the terminator and the argument is refused. errno is cleared
	// beforehand because strtol leaves it alone on success.
	long mask = strtol(text, &end, 8);
	// No digit, anything after the number, or out of range.
	if (end == text || *end || errno || mask < 0 || mask > 0777)
		ident_usage("Invalid --umask argument: '%s' (Must be a valid octal "
			    "mode)",
			    text);
	g.umask = static_cast<int>(mask);
	diag_debug(2, "umask = %03o", g.umask);
}

// --env and --inherit share one list, created by whichever is handled first, so a null g.env means
// that neither has been.
void ensure_env()
{
	if (!g.env && !(g.env = seq_create(nullptr)))
		diag_fatalsys("failed to create environment list");
}

// Needs ensure_env to have run, as g.env is used without a check.
void add_to_env(char *entry)
{
	if (!seq_append(g.env, entry))
		diag_fatalsys("failed to add '%s' to environment list", entry);
}

void handle_env_option(void *arg)
{
	diag_debug(1, "handle_env_option(spec = %s)", text_arg(arg));
	ensure_env();
	char *entry = expand_argument(text_arg(arg));
	add_to_env(entry);
	diag_debug(2, "env += %s", entry);
}

void handle_inherit_option(void *)
{
	diag_debug(1, "handle_inherit_option()");
	ensure_env();
	// Takes the environment as it stands at this moment, which is why manager_connect has to unset
	// NOTIFY_SOCKET earlier. Entries from an --env handled before this come ahead of the inherited
	// ones in the list, later ones after them.
	for (char **e = environ; e && *e; ++e)
		add_to_env(*e);
	g.inherit = 1;
}

void handle_core_option(void *)
{
	diag_debug(1, "handle_core_option()");
	g.core = 1;
}

// Writes the same field as --core, so whichever of the two is handled last decides.
void handle_nocore_option(void *)
{
	diag_debug(1, "handle_nocore_option()");
	g.core = 0;
}

void handle_acceptable_option(void *arg)
{
	int value = optparse_int_arg(arg);
	diag_debug(1, "handle_acceptable_option(acceptable = %d)", value);
	// 10 itself is accepted. With g.idiot set there is no lower bound here, not even zero.
	if (!g.idiot && value < min_acceptable)
		ident_usage("Invalid --acceptable argument: %d (Less than %d)\n",
			    value, min_acceptable);
	g.acceptable = value;
}

void handle_attempts_option(void *arg)
{
	int value = optparse_int_arg(arg);
	diag_debug(1, "handle_attempts_option(attempts = %d)", value);
	// Both ends are allowed: 0 and 100 pass, while -1 and 101 need g.idiot.
	if (!g.idiot && (value < 0 || value > max_attempts))
		ident_usage("Invalid --attempts argument: %d (Not between %d and %d)",
			    value, 0, max_attempts);
	g.attempts = value;
}

// --delay=# as an integer option takes it (a conversion failure is left in
// errno for the parser to report), or --delay=#,max: doubled from burst to
// burst up to max.
void handle_delay_option(void *arg)
{
	const char *text = text_arg(arg);
	const char *comma = strchr(text, ',');
	// Receives the number before the comma, "60" from "60,600". The initializer zeroes the whole
	// buffer, so the copy needs no terminator of its own; a first part of 32 characters or more is
	// not copied and leaves it empty.
	char first[32] = "";
	if (comma && size_t(comma - text) < sizeof first)
		memcpy(first, text, size_t(comma - text));
	int value = optparse_int(comma ? first : text);
	// Looked at before the second conversion, which reports through the same errno.
	bool not_a_number = errno == EDOM || errno == ERANGE;
	int max = comma ? optparse_int(comma + 1) : 0;
	not_a_number = not_a_number || errno == EDOM || errno == ERANGE;
	// Kept because the calls below may change errno, and the plain form still has to hand it to
	// the parser.
	int conversion = errno;
	diag_debug(1, "handle_delay_option(delay = %d)", value);
	if (comma && not_a_number)
		ident_usage("Invalid --delay argument: '%s' (Must be # or #,max in "
			    "seconds)",
			    text);
	if (!g.idiot && value < min_delay)
		ident_usage("Invalid --delay argument: %d (Less than %d)\n", value,
			    min_delay);
	// Holds even with g.idiot: "60,600" and "60,60" pass, "60,30" does not.
	if (comma && max < value)
		ident_usage("Invalid --delay argument: '%s' (Maximum less than the "
			    "delay)",
			    text);
	g.delay = value;
	// Written for the plain form too, as 0, so a later --delay=# cancels the maximum set by an
	// earlier --delay=#,max.
	g.delay_max = max;
	// With a comma, a failed conversion has already ended in a usage error, so whatever errno
	// holds by now must not reach the parser as one.
	errno = comma ? 0 : conversion;
}

void handle_limit_option(void *arg)
{
	int value = optparse_int_arg(arg);
	diag_debug(1, "handle_limit_option(limit = %d)", value);
	// Unlike the other respawn limits, this one is not lifted by g.idiot; 0 is accepted.
	if (value < 0)
		ident_usage("Invalid --limit argument: %d (Less than %d)\n", value, 0);
	g.limit = value;
}

// Seconds, 0 for none: --stop-timeout and --wait.
int seconds_arg(const char *option, void *arg)
{
	int value = optparse_int_arg(arg);
	// The wait in named.cpp casts g.wait to unsigned for alarm, where a negative value would turn
	// into a very long time.
	if (value < 0)
		ident_usage("Invalid --%s argument: %d (Less than 0)", option, value);
	return value;
}

void handle_stop_timeout_option(void *arg)
{
	g.stop_timeout = seconds_arg("stop-timeout", arg);
	diag_debug(1, "handle_stop_timeout_option(stop_timeout = %d)", g.stop_timeout);
}

void handle_wait_option(void *arg)
{
	g.wait = seconds_arg("wait", arg);
	diag_debug(1, "handle_wait_option(wait = %d)", g.wait);
}

// Readiness: a line on descriptor # (above the standard ones and within
// the usual open-files limit), or READY=1 on a socket of ours.
constexpr int notify_fd_min = 3;
constexpr int notify_fd_max = 1023;

void handle_notify_fd_option(void *arg)
{
	int value = optparse_int_arg(arg);
	diag_debug(1, "handle_notify_fd_option(notify_fd = %d)", value);
	if (value < notify_fd_min || value > notify_fd_max)
		ident_usage("Invalid --notify-fd argument: %d (Must be from %d to %d)", value,
			    notify_fd_min, notify_fd_max);
	g.notify_fd = value;
}

void handle_notify_socket_option(void *)
{
	diag_debug(1, "handle_notify_socket_option()");
	g.notify_socket = 1;
}

// Takes effect only for options handled after it: "--idiot --acceptable=5" passes, but
// "--acceptable=5 --idiot" stops at the first option, since g.idiot is not yet set when 5 is
// compared with 10.
void handle_idiot_option(void *)
{
	diag_debug(1, "handle_idiot_option()");
	if (!invoked_by_root())
		ident_usage("Invalid option: --idiot (Only for root)");
	g.idiot = 1;
}

void handle_pty_option(void *arg)
{
	diag_debug(1, "handle_pty_option(arg = %s)", arg ? text_arg(arg) : "");
	g.pty = 1;
	// A bare --pty comes with a null argument. It leaves g.noecho as it is, so it does not undo an
	// earlier --pty=noecho.
	if (!arg)
		return;
	char *mode = expand_argument(text_arg(arg));
	diag_debug(2, "pty %s", mode);
	if (strcmp(mode, "noecho") != 0)
		ident_usage("Invalid --pty argument: '%s' (Only 'noecho' is "
			    "supported)",
			    mode);
	g.noecho = 1;
}

// Shares g.read_eof with --read-eof; the one handled last decides.
void handle_ignore_eof_option(void *)
{
	diag_debug(1, "handle_ignore_eof_option()");
	g.read_eof = 0;
}

void handle_read_eof_option(void *)
{
	diag_debug(1, "handle_read_eof_option()");
	g.read_eof = 1;
}

// The first row with the number wins. Numbers without a row, such as the real-time signals, give
// null, and the caller then keeps the text it was given.
const SignalName *signal_by_number(int number)
{
	for (const SignalName &s : signal_names)
		if (s.number == number)
			return &s;
	return nullptr;
}

void handle_signal_option(void *arg)
{
	diag_debug(1, "handle_signal_option(signame = %s)", text_arg(arg));
	char *text = expand_argument(text_arg(arg));
	char *end = nullptr;
	// Cleared right before the conversion, so that nothing the expansion
	// left behind reads as a conversion error.
	errno = 0;
	long number = strtol(text, &end, 10);
	diag_debug(2, "signal %s", text);
	// Tried as a number first; whatever fails here, such as "15x" or "0", goes on to the name
	// lookup and is refused there. Zero must not get through, because run_named_command takes a
	// g.signo of 0 to mean that no --signal was given.
	if (!errno && *text && !*end && number >= 1 && number <= 64) {
		g.signame = text;
		g.signo = static_cast<int>(number);
		// "10" is reported as "usr1", while "40" has no row and stays "40". The cast only fits the
		// type of g.signame: the name is a string literal, so it must not be written to or freed
		// through that pointer.
		if (const SignalName *s = signal_by_number(g.signo))
			g.signame = const_cast<char *>(s->name);
		return;
	}
	const SignalName *s = signal_by_name(text);
	if (!s)
		ident_usage("Invalid --signal argument: '%s' (Must be a signal name "
			    "or number)",
			    text);
	// Keeps the spelling as typed, so "SIGHUP" appears that way in messages although "1" appears
	// as "hup".
	g.signame = text;
	g.signo = s->number;
}

// Row builders keep the table readable: one line per option.
constexpr OptionRow text_row(const char *name, int letter, const char *label,
			     const char *help, OptionHandler handler)
{
	// The type given here has to match how the handler reads its void * argument, since the
	// compiler cannot check it: text_arg goes with this builder, optparse_int_arg with
	// integer_row.
	return {name, letter, label, help, required_argument, OPT_STRING,
		OPT_FUNCTION, nullptr, handler};
}

constexpr OptionRow integer_row(const char *name, int letter, const char *help,
				OptionHandler handler)
{
	return {name, letter, "#", help, required_argument, OPT_INTEGER,
		OPT_FUNCTION, nullptr, handler};
}

constexpr OptionRow flag_row(const char *name, int letter, const char *help,
			     OptionHandler handler)
{
	return {name, letter, nullptr, help, no_argument, OPT_NONE, OPT_FUNCTION,
		nullptr, handler};
}

constexpr OptionRow count_row(const char *name, int letter, const char *help,
			      int *counter)
{
	// The reverse of the other builders: a variable and no handler. No code here sees the option
	// being given, so an option that needs a check or a pass restriction cannot use this form.
	return {name, letter, nullptr, help, no_argument, OPT_NONE, OPT_VARIABLE,
		counter, nullptr};
}

// --delay is a text row although its help shows "#", because its handler must see the comma and
// converts the numbers itself. --pty and --timestamp are written out in full, as no builder covers
// an optional argument. The row with a null name marks the end and has to stay last. The pointers
// into g can be constants because g has static storage.
constexpr OptionRow rows[] = {
	text_row("config", 'C', "path", "Specify the configuration file",
		 handle_config_option),
	count_row("noconfig", 'N', "Bypass the system configuration file",
		  &g.noconfig),
	text_row("name", 'n', "name", "Guarantee a single named instance",
		 handle_name_option),
	text_row("command", 'X', "\"cmd\"", "Specify the client command as an option",
		 handle_command_option),
	text_row("pidfiles", 'P', "/dir", "Override standard pidfile location",
		 handle_pidfiles_option),
	text_row("pidfile", 'F', "/path",
		 "Override standard pidfile name and location\n",
		 handle_pidfile_option),
	text_row("user", 'u', "user[:group]", "Run the client as user[:group]",
		 handle_user_option),
	text_row("chroot", 'R', "path", "Run the client with path as root",
		 handle_chroot_option),
	text_row("chdir", 'D', "path", "Run the client in directory path",
		 handle_chdir_option),
	text_row("umask", 'm', "umask", "Run the client with the given umask",
		 handle_umask_option),
	text_row("ulimit", 0, "res=limits", "Set a client resource limit (prlimit's names)",
		 handle_ulimit_option),
	integer_row("nice", 0, "Run the client at nice level # (-20 to 19)",
		    handle_nice_option),
	integer_row("adjust-oom", 0, "Client's OOM score adjustment (-1000 to 1000)",
		    handle_adjust_oom_option),
	text_row("env", 'e', "\"var=val\"", "Set a client environment variable",
		 handle_env_option),
	flag_row("inherit", 'i', "Inherit environment variables",
		 handle_inherit_option),
	count_row("unsafe", 'U', "Allow execution of unsafe executable", &g.unsafe),
	count_row("safe", 'S', "Disallow execution of unsafe executable", &g.safe),
	flag_row("core", 'c', "Allow core file generation", handle_core_option),
	flag_row("nocore", 0, "Disallow core file generation (default)\n",
		 handle_nocore_option),
	count_row("respawn", 'r', "Respawn the client when it terminates",
		  &g.respawn),
	integer_row("acceptable", 'a', "Minimum acceptable client duration (seconds)",
		    handle_acceptable_option),
	integer_row("attempts", 'A', "Respawn # times on error before delay",
		    handle_attempts_option),
	text_row("delay", 'L', "#", "Delay between respawn attempt bursts (seconds)",
		 handle_delay_option),
	integer_row("limit", 'M', "Maximum number of respawn attempt bursts",
		    handle_limit_option),
	flag_row("idiot", 0, "Idiot mode (trust root with the above)",
		 handle_idiot_option),
	text_row("norespawn", 0, "list",
		 "Never respawn after these exit statuses or signals (--delay=#,max: "
		 "double up to max)\n",
		 handle_norespawn_option),
	count_row("foreground", 'f', "Run the client in the foreground",
		  &g.foreground),
	{"pty", 'p', "noecho", "Allocate a pseudo terminal for the client\n",
	 optional_argument, OPT_STRING, OPT_FUNCTION, nullptr, handle_pty_option},
	text_row("errlog", 'l', "spec", "Send daemon's error output to syslog or file",
		 handle_errlog_option),
	text_row("dbglog", 'b', "spec", "Send daemon's debug output to syslog or file",
		 handle_dbglog_option),
	text_row("output", 'o', "spec", "Send client's output to syslog or file",
		 handle_output_option),
	text_row("stdout", 'O', "spec", "Send client's stdout to syslog or file",
		 handle_stdout_option),
	text_row("stderr", 'E', "spec", "Send client's stderr to syslog or file",
		 handle_stderr_option),
	{"timestamp", 0, "form", "Stamp each line of output files: wall or boot",
	 optional_argument, OPT_STRING, OPT_FUNCTION, nullptr, handle_timestamp_option},
	text_row("rotate", 0, "size[,n]", "Rotate output files at size, keep n old\n",
		 handle_rotate_option),
	flag_row("ignore-eof", 0, "After SIGCHLD ignore any client output",
		 handle_ignore_eof_option),
	flag_row("read-eof", 0, "After SIGCHLD read any client output (default)",
		 handle_read_eof_option),
	count_row("process-group", 0, "Signal the client's whole process group",
		  &g.process_group),
	integer_row("stop-timeout", 0, "Kill the client # seconds after SIGTERM\n",
		    handle_stop_timeout_option),
	integer_row("notify-fd", 0, "Client reports readiness by a line on fd #",
		    handle_notify_fd_option),
	flag_row("notify-socket", 0, "Client reports readiness on NOTIFY_SOCKET\n",
		 handle_notify_socket_option),
	count_row("running", 0, "Check if a named daemon is running", &g.running),
	count_row("restart", 0, "Restart a named daemon client", &g.restart),
	count_row("stop", 0, "Terminate a named daemon process", &g.stop),
	integer_row("wait", 0, "Wait # seconds for --stop or --restart to finish",
		    handle_wait_option),
	text_row("signal", 0, "signame", "Send a signal to a named daemon",
		 handle_signal_option),
	count_row("list", 0, "Print a list of named daemons", &g.list),
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

} // namespace

// The rows are local to this file, so the parser reaches them, and through them the handlers, by
// way of this object.
const OptionTable supervisor_options{&ident_standard_options, rows};

} // namespace sup
