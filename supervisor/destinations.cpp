/*
 * Turns the specs given to the destination options into pairs in g, a text and a syslog code, and
 * later opens what those pairs name. The handlers run while options are parsed and open nothing.
 * The start functions read the pairs afterwards: a non-zero code selects syslog, otherwise a
 * non-null text is a file path. The rotation limits are kept here and apply to each file opened,
 * so option parsing has to be finished before anything is started.
 */
#include "destinations.h"

#include <cerrno>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "chan.h"
#include "deliver.h"
#include "diag.h"
#include "expand.h"
#include "ident.h"
#include "rotate.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

// --rotate's size (0: no rotation) and count of old files.
off_t rotate_limit = 0;
int rotate_count = 1;

// An unknown code yields an empty string, so the result can go straight to a %s.
const char *facility_name(int code)
{
	const char *name = chan_syslog_facility_name(code);
	return name ? name : "";
}

const char *priority_name(int code)
{
	const char *name = chan_syslog_priority_name(code);
	return name ? name : "";
}

// What a destination option sets: one destination pair, or (--output)
// both of the client's.
struct DestinationOption {
	const char *handler; // for the trace of the call
	const char *name;    // for the trace of what was stored
	char **text;         // null: both client streams
	int *code;
};

constexpr DestinationOption errlog_option{"handle_errlog_option", "errlog", &g.errlog,
					  &g.errlog_syslog};
constexpr DestinationOption dbglog_option{"handle_dbglog_option", "dbglog", &g.dbglog,
					  &g.dbglog_syslog};
// The null pair makes store_destination set the stdout and the stderr pair instead.
constexpr DestinationOption output_option{"handle_output_option", "output", nullptr,
					  nullptr};
constexpr DestinationOption stdout_option{"handle_stdout_option", "stdout", &g.stdout,
					  &g.stdout_syslog};
constexpr DestinationOption stderr_option{"handle_stderr_option", "stderr", &g.stderr,
					  &g.stderr_syslog};

// Every destination handler: trace, expand, store, trace.
void store_destination(const DestinationOption &d, void *arg)
{
	const char *text = static_cast<const char *>(arg);
	diag_debug(1, "%s(spec = %s)", d.handler, text);
	// The expanded copy is not freed here: g keeps the pointer from now on.
	char *spec = expand_argument(text);
	if (d.text) {
		store_syslog(spec, d.text, d.code);
	} else {
		// Both pairs end up holding the same string, so neither text may be freed or changed as if
		// it belonged to one stream.
		store_syslog(spec, &g.stdout, &g.stdout_syslog);
		store_syslog(spec, &g.stderr, &g.stderr_syslog);
	}
	diag_debug(2, "%s %s", d.name, spec);
}

// The supervisor's own error or debug destination, and how it starts.
struct OwnDestination {
	const char *what; // "error" or "debug"
	// Pointers into g and not values, since the table is constant while g is filled in by the
	// options later.
	const int *code;
	char *const *spec;
	int (*to_syslog)(const char *ident, int option, int facility, int priority);
	int (*to_file)(const char *path, off_t limit, int count);
};

constexpr OwnDestination error_destination{"error", &g.errlog_syslog, &g.errlog,
					   ident_err_syslog, ident_err_file};
constexpr OwnDestination debug_destination{"debug", &g.dbglog_syslog, &g.dbglog,
					   ident_dbg_syslog, ident_dbg_file};

// With code 0 and no spec nothing is started, and messages go on to wherever they went before. A
// destination that was asked for and cannot be started is fatal.
void start_destination(const OwnDestination &d)
{
	int code = *d.code;
	if (code) {
		diag_debug(2, "starting %s delivery to syslog %s.%s", d.what,
			   facility_name(code), priority_name(code));
		if (d.to_syslog(ident_name(), 0, chan_syslog_facility_of(code),
				 chan_syslog_priority_of(code)) == -1)
			diag_fatalsys("failed to start %s delivery to %s.%s", d.what,
				      facility_name(code), priority_name(code));
	} else if (*d.spec) {
		diag_debug(2, "starting %s delivery to file %s", d.what, *d.spec);
		if (d.to_file(*d.spec, rotate_limit, rotate_count) == -1)
			diag_fatalsys("failed to start %s delivery to %s", d.what, *d.spec);
	}
}

// Opens a client log file, kept below --rotate's size when that is given;
// the descriptor is the supervisor's alone, so no client inherits it.  A
// file another destination rotates already is shared with it.
Rotation *open_client_file(const char *path, const char *what, int *fd)
{
	// The mode 0666 is narrowed by the umask, which start() sets before it opens these files.
	// O_APPEND keeps writes at the end of a file that others write too.
	Rotation *r = rotate_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666,
				  rotate_limit, rotate_count);
	// Unlike the supervisor's own logs, a client file that cannot be opened is only reported: the
	// descriptor becomes -1 and the null rotation stands for no output file.
	if (!r)
		diag_errorsys("failed to open %s to log client %s", path, what);
	*fd = r ? r->fd : -1;
	return r;
}

} // namespace

void store_syslog(char *spec, char **text, int *code)
{
	diag_debug(1, "store_syslog(spec = %s)", spec);
	*text = spec;
	// Both are set only when the parse succeeds, so they are read in that branch alone. For
	// example, "daemon.err" gives LOG_DAEMON 24 | LOG_ERR 3 = 27, while a path such as "/tmp/out"
	// gives 0.
	int facility, priority;
	*code = chan_syslog_parse(spec, &facility, &priority) == 0
			? chan_syslog_code(facility, priority)
			: 0;
}

void handle_errlog_option(void *arg)
{
	store_destination(errlog_option, arg);
}

void handle_dbglog_option(void *arg)
{
	store_destination(dbglog_option, arg);
}

void handle_output_option(void *arg)
{
	store_destination(output_option, arg);
}

void handle_stdout_option(void *arg)
{
	store_destination(stdout_option, arg);
}

void handle_stderr_option(void *arg)
{
	store_destination(stderr_option, arg);
}

void handle_rotate_option(void *arg)
{
	const char *text = static_cast<const char *>(arg);
	diag_debug(1, "handle_rotate_option(spec = %s)", text);
	char *spec = expand_argument(text);
	// The errno of rotate_parse picks the message. The tests have no else between them and nothing
	// returns here, so they count on ident_usage not coming back.
	if (rotate_parse(spec, &rotate_limit, &rotate_count) == -1) {
		if (errno == ERANGE)
			ident_usage("Invalid --rotate argument: '%s' (Size must be at least 1k)",
				    spec);
		if (errno == EOVERFLOW)
			ident_usage("Invalid --rotate argument: '%s' (Size too large)", spec);
		if (errno == EDOM)
			ident_usage("Invalid --rotate argument: '%s' (Count must be from 1 to "
				    "%d)",
				    spec, rotate_count_max);
		ident_usage("Invalid --rotate argument: '%s' (Must be size[,count], the "
			    "size in bytes or with k, M or G)",
			    spec);
	}
	g.rotate = spec;
	diag_debug(2, "rotate %s", spec);
}

// A detaching start() calls this before it looks at whether the detach failed, so that the fatal
// message already goes to syslog. A foreground start skips it.
void switch_to_syslog()
{
	ident_err_syslog(ident_name(), 0, LOG_DAEMON, LOG_ERR);
	ident_dbg_syslog(ident_name(), 0, LOG_DAEMON, LOG_DEBUG);
}

void start_error_destination()
{
	start_destination(error_destination);
}

void start_debug_destination()
{
	start_destination(debug_destination);
	// Pushed even when no debug destination is configured. A failure costs only the prefix, so it
	// is not fatal.
	if (ident_dbg_push_filter(prefix_pid_filter) == -1)
		diag_errorsys("failed to push pid-prefixing message filter to the "
			      "debug message destination");
}

void open_client_output_files()
{
	if (g.stdout && !g.stdout_syslog) {
		diag_debug(2, "opening client output file %s", g.stdout);
		g.stdout_rotation = open_client_file(g.stdout, "stdout", &g.client_outfd);
	}
	if (g.stderr && !g.stderr_syslog) {
		diag_debug(2, "opening client error file %s", g.stderr);
		g.stderr_rotation = open_client_file(g.stderr, "stderr", &g.client_errfd);
	}
	// Has to come last, because it reads the rotations stored above. It is called even when no
	// file was opened, since it also chooses the syslog codes.
	deliver_choose_files();
}

int prefix_pid_filter(char **result, const char *text, size_t length)
{
	// The "*" width and precision take an int. The precision stops the read after length bytes, so
	// text needs no NUL: pid 42 with "hello" and 5 gives "[pid 42] hello". The string is allocated
	// by asprintf, and getpid() is asked for each record so that a forked child shows its own pid.
	int n = static_cast<int>(length);
	return asprintf(result, "[pid %d] %*.*s", static_cast<int>(getpid()), n,
			n, text);
}

} // namespace sup
