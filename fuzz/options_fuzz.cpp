// The supervisor's own option table over any argument vector, in the
// configuration pass or the second command-line pass.  Usage errors end
// the process (survives() takes them back); the first pass is left out
// because --user would then reach users' home directories, where
// --pidfiles creates directories.  The options are parsed for a user
// whose home directory does not exist (accounts.h), and no input may
// make it.
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "accounts.h"
#include "harness.h"
#include "ident.h"
#include "options.h"
#include "state.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	fuzz::quiet_destinations();
	// Handlers keep their strings in g until exit by design: they are
	// freed, and g reset, after every input.
	fuzz::track_allocations();
	sup::g = sup::SupervisorState{};
	sup::g.uid = fuzz::homeless_uid;
	sup::g.done_options = sup::g.done_chroot = sup::g.done_user = 1;
	sup::g.done_config = data[0] & 1;
	sup::ident_set_options(&sup::supervisor_options);

	std::vector<std::string> args = fuzz::split_at_nul(data + 1, size - 1);
	if (args.size() > 64)
		args.resize(64);
	std::vector<char *> argv{const_cast<char *>("daemon")};
	for (std::string &a : args)
		argv.push_back(a.data());
	int argc = int(argv.size());
	argv.push_back(nullptr);

	opterr = 0;
	optind = 0;
	int first_operand = -1;
	if (fuzz::survives([&] { first_operand = sup::ident_parse_options(argc, argv.data()); }) &&
	    (first_operand < 1 || first_operand > argc))
		fuzz::fail("first operand out of range", std::to_string(first_operand));
	if (sup::g.stdout_syslog && !sup::g.stdout)
		fuzz::fail("syslog code without its spec");
	if (sup::g.umask < 0 || sup::g.umask > 0777)
		fuzz::fail("umask out of range", std::to_string(sup::g.umask));
	sup::ident_set_debug_level(9);
	sup::ident_set_verbosity(0);
	fuzz::free_tracked();
	sup::g = sup::SupervisorState{};
	struct stat st;
	if (stat(fuzz::homeless_dir(), &st) == 0)
		fuzz::fail("made the home directory", fuzz::homeless_dir());
	return 0;
}
