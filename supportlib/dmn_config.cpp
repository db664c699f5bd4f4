// The configuration reader: logical lines of a file, comments and
// continuations removed, handed to a callback.
#include "dmn.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace sup {

namespace {

constexpr size_t config_line_max = 8192;

} // namespace

void *dmn_read_config(const char *path, void *obj, ConfigLineHandler handler)
{
	FILE *f = fopen(path, "r");
	if (!f)
		return nullptr;
	char line[config_line_max];
	char logical[config_line_max] = "";
	int lineno = 0;
	while (fgets(line, sizeof line, f)) {
		++lineno;
		line[strcspn(line, "#")] = '\0';
		size_t n = strlen(line);
		while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
			line[--n] = '\0';
		if (n == 0)
			continue;
		bool continued = line[n - 1] == '\\';
		if (continued)
			line[--n] = '\0';
		if (text_append(logical, line, sizeof logical) >= sizeof logical) {
			fclose(f);
			return nullptr;
		}
		if (!continued) {
			handler(obj, path, logical, lineno);
			logical[0] = '\0';
		}
	}
	fclose(f);
	return obj;
}

} // namespace sup
