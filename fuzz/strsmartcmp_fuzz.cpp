// The --list name order: numbers by value, letters without case.
#include <cstdint>
#include <string>
#include <strings.h>

#include "harness.h"
#include "ident.h"
#include "list.h"

namespace {

int sign(int v)
{
	return (v > 0) - (v < 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// It orders pidfile names, file names of at most 255 bytes: inputs
	// past two of them and a NUL only cost time (its traces grow with the
	// square of the length).
	fuzz::add_flag(argc, argv, "-max_len=511");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	// Two names, split at the first NUL (or in the middle).
	std::string a, b;
	std::string whole(reinterpret_cast<const char *>(data), size);
	size_t nul = whole.find('\0');
	if (nul == std::string::npos) {
		a = whole.substr(0, size / 2);
		b = whole.substr(size / 2);
	} else {
		a = whole.substr(0, nul);
		b = fuzz::text_of(data + nul + 1, size - nul - 1);
	}
	// Every trace is formatted in the first comparison; the checks that
	// follow compare untraced (formatting its traces is most of its time).
	int ab = sup::strsmartcmp(a.c_str(), b.c_str());
	sup::ident_set_debug_level(0);
	int ba = sup::strsmartcmp(b.c_str(), a.c_str());
	if (sign(ab) != -sign(ba))
		fuzz::fail("not antisymmetric", a + " | " + b);
	if (sup::strsmartcmp(a.c_str(), a.c_str()) != 0)
		fuzz::fail("a name differs from itself", a);
	if (strcasecmp(a.c_str(), b.c_str()) == 0 && ab != 0)
		fuzz::fail("names equal but for case differ", a + " | " + b);
	if (sign(sup::strsmartcmp(nullptr, a.c_str())) != -1 ||
	    sign(sup::strsmartcmp(a.c_str(), nullptr)) != 1)
		fuzz::fail("absent names sort first", a);
	sup::ident_set_debug_level(9);
	return 0;
}
