// Normalisation of absolute and relative paths, as the kernel walks them.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dmn.h"
#include "harness.h"

namespace {

void check_normal(const std::string &in, const char *out)
{
	std::string p = out;
	if (p.empty() || p[0] != '/')
		fuzz::fail("result not absolute", in + " -> " + p);
	if (p.size() > 1 && p.back() == '/')
		fuzz::fail("trailing slash kept", in + " -> " + p);
	if (p.find("//") != std::string::npos)
		fuzz::fail("double slash kept", in + " -> " + p);
	std::string s = p + "/";
	if (s.find("/./") != std::string::npos || s.find("/../") != std::string::npos)
		fuzz::fail("dot component kept", in + " -> " + p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Relative paths are taken from here.
	if (chdir("/usr/lib") == -1)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	std::string in = fuzz::text_of(data, size);
	errno = 0;
	char *out = sup::dmn_absolute_path(in.c_str());
	if (!out) {
		// Too long, or a loop of links before a "..".
		if (errno != ENAMETOOLONG && errno != ELOOP)
			fuzz::fail("failed other than for length or a loop", in);
		return 0;
	}
	check_normal(in, out);
	// A normal path is its own normal form.
	char *again = sup::dmn_absolute_path(out);
	if (!again || strcmp(again, out) != 0)
		fuzz::fail("normalising twice changed it", std::string(out));
	free(again);
	free(out);
	return 0;
}
