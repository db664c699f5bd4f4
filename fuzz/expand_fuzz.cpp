// Argument expansion: "$NAME", "${NAME}" and "~user" references anywhere.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "expand.h"
#include "harness.h"
#include "state.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	setenv("HOME", "/root", 1);
	setenv("A", "value-of-a", 1);
	setenv("DOLLAR", "$A ${A} ~root", 1); // inserted as it is, never again
	setenv("EMPTY", "", 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	fuzz::quiet_destinations();
	// The first byte picks the mode: variables are expanded for root only
	// in idiot mode, and a bare "~" means g.uid's home.
	sup::g.idiot = data[0] & 1;
	sup::g.uid = data[0] & 2 ? 65534 : 0;
	std::string text = fuzz::text_of(data + 1, size - 1);
	char *result = sup::expand_argument(text.c_str());
	if (!result)
		fuzz::fail("no result", text);
	if (!strpbrk(text.c_str(), "$~") && text != result)
		fuzz::fail("text without references changed", text);
	free(result);
	sup::g.idiot = 0;
	sup::g.uid = 0;
	return 0;
}
