// daemon: turns other processes into daemons.  The start-up sequence, step
// by step; each stage lives in the file named after it.
#include <clocale>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_args.h"
#include "destinations.h"
#include "diag.h"
#include "ident.h"
#include "identity.h"
#include "options.h"
#include "sanity.h"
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

// The command line once more, so that it overrides configuration files.
void second_command_line_pass()
{
	optind = 0;
	g.done_config = 1;
	ident_parse_options(g.ac, g.av);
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

void start(int ac, char **av)
{
	init();
	int first_operand = first_command_line_pass(ac, av);
	change_root();
	g.done_user = 1;
	second_command_line_pass();
	show();
	sanity_check();
	build_client_command(first_operand);
	// From here on every message carries the daemon's name.
	if (g.name)
		ident_set_name(g.name);
	set_umask_and_directory();
	start_error_destination();
	start_debug_destination();
	open_client_output_files();
	prepare_environment();
	show();
}

} // namespace sup

int main(int argc, char **argv)
{
	sup::start(argc, argv);
	return 0;
}
