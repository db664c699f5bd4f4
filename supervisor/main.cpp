// daemon: turns other processes into daemons.  The start-up sequence, step
// by step.  Steps of a few lines are written here; every larger stage is a
// call into the file named after what it does: config.cpp, sanity.cpp (the
// rules and the settings report), pidfiles.cpp, named.cpp, client_args.cpp,
// safety.cpp, destinations.cpp and relay.cpp.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "client_args.h"
#include "config.h"
#include "destinations.h"
#include "diag.h"
#include "dmn.h"
#include "ident.h"
#include "identity.h"
#include "manager.h"
#include "named.h"
#include "options.h"
#include "pidfiles.h"
#include "readiness.h"
#include "relay.h"
#include "safety.h"
#include "sanity.h"
#include "spawn.h"
#include "state.h"

namespace sup {

namespace {

void init()
{
	diag_debug(1, "init()");
	setlocale(LC_ALL, "");
	ident_init_destinations();
	ident_set_name("daemon");
	ident_set_syntax("[options] [--] [cmd arg...]");
	ident_set_description("Daemon turns other processes into daemons.\n"
			      "See the daemon(1) manpage for more information.\n");
	ident_set_options(&supervisor_options);
	ident_set_version(identity_version);
	ident_set_date(identity_date);
	ident_set_author(identity_author);
	ident_set_url(identity_url);
	ident_set_legal(identity_legal);
	ident_set_contact(ident_author());
}

void revoke_privileges()
{
	diag_debug(2, "revoking privileges");
	if (dmn_revoke_privileges() == -1)
		diag_fatalsys("failed to revoke uid/gid privileges: uid/gid = %d/%d "
			      "euid/egid = %d/%d",
			      int(getuid()), int(getgid()), int(geteuid()), int(getegid()));
}

// Returns the index of the first operand.
int first_command_line_pass(int ac, char **av)
{
	diag_debug(2, "processing command line options");
	g.invoking_uid = static_cast<int>(getuid());
	g.ac = ac;
	g.av = av;
	int first_operand = ident_parse_options(ac, av);
	g.done_options = 1;
	return first_operand;
}

// Everything later, configuration files included, is read inside the new
// root.
void change_root()
{
	if (g.chroot) {
		diag_debug(2, "chroot %s", g.chroot);
		if (chdir(g.chroot) == -1)
			diag_fatalsys("failed to change directory to new root directory %s",
				      g.chroot);
		if (chroot(g.chroot) == -1)
			diag_fatalsys("failed to change root directory to %s", g.chroot);
		if (chdir("/") == -1)
			diag_fatalsys("failed to change directory to new root directory "
				      "after chroot %s",
				      g.chroot);
	}
	g.done_chroot = 1;
}

void change_user()
{
	if (g.uid) {
		diag_debug(2, "changing to user %s/%d", g.user, g.uid);
		uid_t uid = static_cast<uid_t>(g.uid);
		gid_t gid = static_cast<gid_t>(g.gid);
		if (dmn_become_user(uid, gid, g.init_groups ? g.user : nullptr) == -1) {
			// The look-ups for the message may set errno themselves.
			int err = errno;
			struct passwd *pw = getpwuid(uid);
			struct group *gr = getgrgid(gid);
			errno = err;
			diag_fatalsys("failed to set user/group to %s/%s (%d/%d): uid/gid "
				      "= %d/%d euid/egid = %d/%d",
				      pw ? pw->pw_name : "<noname>",
				      gr ? gr->gr_name : "<noname>", g.uid, g.gid,
				      int(getuid()), int(getgid()), int(geteuid()),
				      int(getegid()));
		}
	}
	g.done_user = 1;
}

// The command line once more, so that it overrides configuration files.
void second_command_line_pass(Seq *entries)
{
	optind = 0;
	g.done_config = 1;
	ident_parse_options(g.ac, g.av);
	seq_release(entries);
}

void prevent_core_files()
{
	if (g.core)
		return;
	diag_debug(2, "preventing core files");
	if (dmn_prevent_core() == -1)
		diag_fatalsys("failed to prevent core file generation");
}

// How long the first process of a detached start waits to hear whether
// the daemon got going.
constexpr int start_report_seconds = 10;

// The first process of a detached start ends as the daemon's start went:
// 0 once it runs its client (once it is ready, with readiness), 1 with
// its fatal message when it failed or when readiness did not come in time.
[[noreturn]] void finish_first_process(const DetachReport &report)
{
	switch (report.outcome) {
	case dmn_detach_started:
		exit(0);
	case dmn_detach_failed:
		if (report.message[0])
			diag_fatal("%s", report.message);
		diag_fatal("the daemon ended before it started its client");
	default:
		if (readiness_enabled()) {
			int s = readiness_wait_seconds();
			error("the client has not reported ready within %d second%s; the "
			      "daemon goes on supervising it",
			      s, diag_plural(s));
			exit(1);
		}
		error("no word from the daemon within %d seconds of its start, so it may "
		      "not be running",
		      start_report_seconds);
		exit(0);
	}
}

// In the foreground only the pidfile is locked; otherwise the supervisor
// detaches, and its errors and debug output go to syslog from then on.
// Until its first client runs, a fatal error is also told to the process
// that was started, which waits for the word.
void detach_or_lock()
{
	if (g.foreground) {
		diag_debug(2, "locking pidfile only (foreground)");
		if (g.pidfile_path && dmn_pidfile(g.pidfile_path) == -1)
			diag_fatalsys("failed to create pidfile for %s",
				      g.name ? g.name : g.pidfile_path);
		return;
	}
	if (manager_present()) {
		// The manager waits on its own child: forking would end the service.
		diag_debug(2, "staying the service manager's child and locking pidfile");
		int settled = dmn_detach_in_place(g.pidfile_path, manager_descriptor());
		switch_to_syslog();
		if (settled == -1)
			diag_fatalsys("failed to become a daemon");
		return;
	}
	diag_debug(2, "becoming a daemon and locking pidfile");
	static DetachReport report;
	// With readiness the word comes once the client is ready.
	int timeout = readiness_enabled() ? readiness_wait_seconds() : start_report_seconds;
	int detached = dmn_detach(g.pidfile_path, &report, timeout);
	if (detached == 1)
		finish_first_process(report);
	diag_set_fatal_hook(dmn_report_failure);
	switch_to_syslog();
	if (detached == -1)
		diag_fatalsys("failed to become a daemon");
}

void set_umask_and_directory()
{
	diag_debug(2, "setting umask to %03o", g.umask);
	umask(static_cast<mode_t>(g.umask));
	if (g.chdir) {
		diag_debug(2, "chdir %s", g.chdir);
		if (chdir(g.chdir) == -1)
			diag_fatalsys("failed to change directory to %s", g.chdir);
	}
}

} // namespace

[[noreturn]] void start(int ac, char **av)
{
	init();
	revoke_privileges();
	manager_connect();
	int first_operand = first_command_line_pass(ac, av);
	change_root();
	change_user();
	Seq *entries = config();
	second_command_line_pass(entries);
	show();
	sanity_check();
	prevent_core_files();
	construct_pidfile_path();
	run_named_command();
	build_client_command(first_operand);
	check_client_program();
	// Before detaching ignores hangups: what the invoker ignored.
	note_inherited_signals();
	// From here on every message carries the daemon's name.
	if (g.name)
		ident_set_name(g.name);
	detach_or_lock();
	release_pidfiles_at_exit();
	set_umask_and_directory();
	start_error_destination();
	start_debug_destination();
	open_client_output_files();
	prepare_environment();
	prepare_readiness();
	show();
	run();
}

} // namespace sup

int main(int argc, char **argv)
{
	sup::start(argc, argv);
}
