#include "destinations.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "chan.h"
#include "diag.h"
#include "expand.h"
#include "ident.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

constexpr int facility_of(int code) { return code & 0x3f8; }
constexpr int priority_of(int code) { return code & 7; }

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

// The handlers' common part: trace, expand, store, trace.
char *expanded_spec(const char *handler, void *arg)
{
	const char *spec = static_cast<const char *>(arg);
	diag_debug(1, "%s(spec = %s)", handler, spec);
	return expand_argument(spec);
}

// Opens a client log file; the descriptor is the supervisor's alone, so
// no client inherits it.
int open_client_file(const char *path, const char *what)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
	if (fd == -1)
		diag_errorsys("failed to open %s to log client %s", path, what);
	return fd;
}

} // namespace

void store_syslog(char *spec, char **text, int *code)
{
	diag_debug(1, "store_syslog(spec = %s)", spec);
	*text = spec;
	int facility, priority;
	*code = chan_syslog_parse(spec, &facility, &priority) == 0
			? facility | priority
			: 0;
}

void handle_errlog_option(void *arg)
{
	char *spec = expanded_spec("handle_errlog_option", arg);
	store_syslog(spec, &g.errlog, &g.errlog_syslog);
	diag_debug(2, "errlog %s", spec);
}

void handle_dbglog_option(void *arg)
{
	char *spec = expanded_spec("handle_dbglog_option", arg);
	store_syslog(spec, &g.dbglog, &g.dbglog_syslog);
	diag_debug(2, "dbglog %s", spec);
}

void handle_output_option(void *arg)
{
	char *spec = expanded_spec("handle_output_option", arg);
	store_syslog(spec, &g.stdout, &g.stdout_syslog);
	store_syslog(spec, &g.stderr, &g.stderr_syslog);
	diag_debug(2, "output %s", spec);
}

void handle_stdout_option(void *arg)
{
	char *spec = expanded_spec("handle_stdout_option", arg);
	store_syslog(spec, &g.stdout, &g.stdout_syslog);
	diag_debug(2, "stdout %s", spec);
}

void handle_stderr_option(void *arg)
{
	char *spec = expanded_spec("handle_stderr_option", arg);
	store_syslog(spec, &g.stderr, &g.stderr_syslog);
	diag_debug(2, "stderr %s", spec);
}

void switch_to_syslog()
{
	ident_err_syslog(ident_name(), 0, LOG_DAEMON, LOG_ERR);
	ident_dbg_syslog(ident_name(), 0, LOG_DAEMON, LOG_DEBUG);
}

void start_error_destination()
{
	int code = g.errlog_syslog;
	if (code) {
		diag_debug(2, "starting error delivery to syslog %s.%s",
			   facility_name(code), priority_name(code));
		if (ident_err_syslog(ident_name(), 0, facility_of(code),
				     priority_of(code)) == -1)
			diag_fatalsys("failed to start error delivery to %s.%s",
				      facility_name(code), priority_name(code));
	} else if (g.errlog) {
		diag_debug(2, "starting error delivery to file %s", g.errlog);
		if (ident_err_file(g.errlog) == -1)
			diag_fatalsys("failed to start error delivery to %s", g.errlog);
	}
}

void start_debug_destination()
{
	int code = g.dbglog_syslog;
	if (code) {
		diag_debug(2, "starting debug delivery to syslog %s.%s",
			   facility_name(code), priority_name(code));
		if (ident_dbg_syslog(ident_name(), 0, facility_of(code),
				     priority_of(code)) == -1)
			diag_fatalsys("failed to start debug delivery to %s.%s",
				      facility_name(code), priority_name(code));
	} else if (g.dbglog) {
		diag_debug(2, "starting debug delivery to file %s", g.dbglog);
		if (ident_dbg_file(g.dbglog) == -1)
			diag_fatalsys("failed to start debug delivery to %s", g.dbglog);
	}
	if (ident_dbg_push_filter(prefix_pid_filter) == -1)
		diag_errorsys("failed to push pid-prefixing message filter to the "
			      "debug message destination");
}

void open_client_output_files()
{
	if (g.stdout && !g.stdout_syslog) {
		diag_debug(2, "opening client output file %s", g.stdout);
		g.client_outfd = open_client_file(g.stdout, "stdout");
	}
	if (g.stderr && !g.stderr_syslog) {
		diag_debug(2, "opening client error file %s", g.stderr);
		g.client_errfd = open_client_file(g.stderr, "stderr");
	}
}

int prefix_pid_filter(char **result, const char *text, size_t length)
{
	int n = static_cast<int>(length);
	return asprintf(result, "[pid %d] %*.*s", static_cast<int>(getpid()), n,
			n, text);
}

} // namespace sup
