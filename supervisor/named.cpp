#include "named.h"

#include "alloc.h"
#include "diag.h"
#include "state.h"
#include "text.h"

namespace sup {

void construct_pidfile_path()
{
	diag_debug(2, "constructing pidfile path");
	int ok = 0;
	if (g.pidfile)
		ok = (g.pidfile_path = alloc_strdup(g.pidfile)) != nullptr;
	else if (g.pidfiles && g.name)
		ok = asprintf(&g.pidfile_path, "%s%c%s%s", g.pidfiles, '/', g.name,
			      ".pid") != -1;
	else if (g.name)
		ok = (g.pidfile_path = alloc_strdup(g.name)) != nullptr;
	else
		return;
	if (!ok)
		diag_fatalsys("out of memory");
}

} // namespace sup
