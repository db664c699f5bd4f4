#include "options.h"

#include <getopt.h>

#include "alloc.h"
#include "diag.h"
#include "ident.h"
#include "state.h"

namespace sup {

namespace {

// A copy that outlives the configuration entries it may come from.
char *keep(const char *spec)
{
	char *copy = alloc_strdup(spec);
	if (!copy)
		diag_fatalsys("out of memory");
	return copy;
}

void handle_command_option(void *arg)
{
	const char *spec = static_cast<const char *>(arg);
	diag_debug(1, "handle_command_option(spec = %s)", spec);
	g.command = keep(spec);
	diag_debug(2, "command = %s", g.command);
}

constexpr OptionRow rows[] = {
	{"command", 'X', "\"cmd\"", "Specify the client command as an option",
	 required_argument, OPT_STRING, OPT_FUNCTION, nullptr,
	 handle_command_option},
	{nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

} // namespace

const OptionTable supervisor_options{&ident_standard_options, rows};

} // namespace sup
