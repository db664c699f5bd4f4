/*
 * Judges the parsed options as a whole and reports them, only reading g. sanity_check() first
 * tests combinations of options in a table, then what the file system must allow: a config file
 * that can be found and pidfile directories that can be written. A failure at any step goes to
 * ident_usage(). show() writes the settings through diag_debug(), after the small helpers have
 * turned null strings, flags and log destinations into printable text.
 */
#include "sanity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "chan.h"
#include "diag.h"
#include "ident.h"
#include "pidfiles.h"
#include "state.h"

extern char **environ;

namespace sup {

namespace {

struct Rule {
	bool broken;
	const char *message;
};

bool writable(const char *path)
{
	// access() asks for the real user and group, not the effective ones; any error, such as a
	// missing path, also counts as not writable.
	return access(path, W_OK) == 0;
}

const char *or_none(const char *text)
{
	// A null pointer must not reach a %s conversion, so an unset string gets a visible text.
	return text ? text : "<none>";
}

const char *yes_no(int value)
{
	return value ? "yes" : "no";
}

// The four texts a destination pair shows as: facility, ".", priority and
// "" for a syslog spec; otherwise "", "", "" and the spec (or "<none>").
struct Destination {
	const char *parts[4];
};

Destination describe(const char *spec, int code)
{
	if (code) {
		const char *facility = chan_syslog_facility_name(code);
		const char *priority = chan_syslog_priority_name(code);
		return {{facility ? facility : "", ".", priority ? priority : "", ""}};
	}
	return {{"", "", "", or_none(spec)}};
}

} // namespace

void sanity_check()
{
	diag_debug(1, "sanity_check()");
	// Every condition is computed before the loop looks at the first, so none may rely on an
	// earlier one having passed; row order decides which message appears when several are broken.
	// A numeric setting counts as given when it differs from its default: without respawn,
	// acceptable 60 breaks the first rule and 300 does not.
	const Rule rules[] = {
		{g.acceptable != default_acceptable && !g.respawn,
		 "Missing option: --respawn (Required for --acceptable)"},
		{g.attempts != default_attempts && !g.respawn,
		 "Missing option: --respawn (Required for --attempts)"},
		{g.delay != default_delay && !g.respawn,
		 "Missing option: --respawn (Required for --delay)"},
		{g.limit != default_limit && !g.respawn,
		 "Missing option: --respawn (Required for --limit)"},
		{g.pty && !g.foreground,
		 "Missing option: --foreground (Required for --pty)"},
		{g.stop && !g.name, "Missing option: --name (Required for --stop)"},
		{g.running && !g.name, "Missing option: --name (Required for --running)"},
		{g.restart && !g.name, "Missing option: --name (Required for --restart)"},
		{g.signame && !g.name, "Missing option: --name (Required for --signal)"},
		{g.list && g.name, "Incompatible options: --list and --name"},
		{g.running && g.restart, "Incompatible options: --running and --restart"},
		{g.running && g.stop, "Incompatible options: --running and --stop"},
		{g.running && g.signame, "Incompatible options: --running and --signal"},
		{g.restart && g.stop, "Incompatible options: --restart and --stop"},
		{g.restart && g.signame, "Incompatible options: --restart and --signal"},
		{g.stop && g.signame, "Incompatible options: --stop and --signal"},
		{g.safe && g.unsafe, "Incompatible options: --safe and --unsafe"},
		{g.config && g.noconfig, "Incompatible options: --config and --noconfig"},
	};
	for (const Rule &rule : rules)
		if (rule.broken)
			ident_usage("%s", rule.message);

	struct stat st;
	if (g.config && stat(g.config, &st) == -1)
		ident_usage("Invalid --config option argument %s: %s", g.config,
			    strerror(errno));
	// With --running or --list the directories need not be writable, so both checks below are
	// skipped.
	bool creates_files = !g.running && !g.list;
	if (g.pidfiles && creates_files && !writable(g.pidfiles))
		ident_usage("Invalid --pidfiles argument: '%s' (Directory is not "
			    "writable)",
			    g.pidfiles);
	if (g.pidfile && creates_files) {
		// The pidfile itself may not exist yet, so its directory is tested; the returned string is
		// freed here.
		char *parent = pidfile_parent(g.pidfile);
		if (!writable(parent))
			ident_usage("Invalid --pidfile argument: '%s' (Parent "
				    "directory is not writable)",
				    g.pidfile);
		free(parent);
	}
}

void show()
{
	diag_debug(1, "show()");
	diag_debug(2, "options:");
	Destination out = describe(g.stdout, g.stdout_syslog);
	Destination err = describe(g.stderr, g.stderr_syslog);
	Destination errlog = describe(g.errlog, g.errlog_syslog);
	Destination dbglog = describe(g.dbglog, g.dbglog_syslog);
	// Each destination takes four %s in a row, whichever form describe() chose, so one format
	// serves both. The arguments must keep the order and number of the conversions. The umask is
	// shown in octal: 18 appears as 022.
	diag_debug(2,
		   " config %s, noconfig %d, name %s, command \"%s\", pidfiles %s, "
		   "pidfile %s, uid %d, gid %d, init_groups %d, chroot %s, chdir %s, "
		   "umask %03o, inherit %s, respawn %s, acceptable %d, attempts %d, "
		   "delay %d, limit %d, idiot %d, foreground %s, pty %s, noecho %s, "
		   "bind %s, stdout %s%s%s%s, stderr %s%s%s%s, errlog %s%s%s%s, "
		   "dbglog %s%s%s%s, core %s, unsafe %s, safe %s, read_eof %s, "
		   "stop %s, running %s, restart %s, signame %s, signo %d, list %s, "
		   "verbose %d, debug %d",
		   or_none(g.config), g.noconfig, or_none(g.name), or_none(g.command),
		   or_none(g.pidfiles), or_none(g.pidfile), g.uid, g.gid,
		   g.init_groups, or_none(g.chroot), or_none(g.chdir), g.umask,
		   yes_no(g.inherit), yes_no(g.respawn), g.acceptable, g.attempts,
		   g.delay, g.limit, g.idiot, yes_no(g.foreground), yes_no(g.pty),
		   yes_no(g.noecho), yes_no(g.bind), out.parts[0], out.parts[1],
		   out.parts[2], out.parts[3], err.parts[0], err.parts[1],
		   err.parts[2], err.parts[3], errlog.parts[0], errlog.parts[1],
		   errlog.parts[2], errlog.parts[3], dbglog.parts[0], dbglog.parts[1],
		   dbglog.parts[2], dbglog.parts[3], yes_no(g.core), yes_no(g.unsafe),
		   yes_no(g.safe), yes_no(g.read_eof), yes_no(g.stop),
		   yes_no(g.running), yes_no(g.restart), or_none(g.signame), g.signo,
		   yes_no(g.list), ident_verbosity(), ident_debug_level());
	// Settings that came later than the rest, shown only when given, so the
	// line above stays as it always was.
	if (g.stop_timeout || g.wait || g.rotate)
		diag_debug(2, " stop_timeout %d, wait %d, rotate %s", g.stop_timeout, g.wait,
			   or_none(g.rotate));
	if (g.notify_fd || g.notify_socket)
		diag_debug(2, " notify_fd %d, notify_socket %s", g.notify_fd,
			   yes_no(g.notify_socket));
	diag_debug(2, "command line:");
	// The list ends at a null pointer, and g.cmd may itself be null.
	for (int i = 0; g.cmd && g.cmd[i]; ++i)
		diag_debug(2, " argv[%d] = \"%s\"", i, g.cmd[i]);
	if (g.cmdpath)
		diag_debug(2, " cmdpath = \"%s\"", g.cmdpath);
	diag_debug(3, "environment:");
	// Without a list in g.envp, the supervisor's own environment is shown.
	for (char **e = g.envp ? g.envp : environ; e && *e; ++e)
		diag_debug(3, " %s", *e);
}

} // namespace sup
