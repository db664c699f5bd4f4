#include "expand.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "alloc.h"
#include "diag.h"
#include "state.h"

namespace sup {

namespace {

// A growing result string; running out of memory ends the supervisor.
struct Builder {
	char *data = nullptr;
	size_t length = 0;
	size_t capacity = 0;

	void add(const char *s, size_t n)
	{
		if (length + n + 1 > capacity) {
			size_t want = capacity ? capacity : 64;
			while (want < length + n + 1)
				want *= 2;
			if (!alloc_resize(&data, want))
				diag_fatalsys("failed to expand");
			capacity = want;
		}
		memcpy(data + length, s, n);
		length += n;
		data[length] = '\0';
	}

	void add(const char *s) { add(s, strlen(s)); }
};

char *copy_of(const char *s, size_t n)
{
	char *copy = static_cast<char *>(malloc(n + 1));
	if (!copy)
		diag_fatalsys("failed to expand");
	memcpy(copy, s, n);
	copy[n] = '\0';
	return copy;
}

bool is_name_char(char c)
{
	// ASCII only, whatever the locale says.
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (c >= '0' && c <= '9') || c == '_';
}

bool variables_expand()
{
	return g.idiot || (getuid() != 0 && geteuid() != 0);
}

char *expand_variables(const char *text)
{
	Builder out;
	out.add("");
	for (const char *p = text; *p;) {
		if (*p != '$') {
			out.add(p++, 1);
			continue;
		}
		bool braced = p[1] == '{';
		const char *name = p + 1 + braced;
		size_t n = 0;
		while (is_name_char(name[n]))
			++n;
		if (n == 0) {
			out.add(p++, 1);
			continue;
		}
		char *var = copy_of(name, n);
		const char *value = getenv(var);
		diag_debug(2, "getenv %s=%s", var, value ? value : "");
		free(var);
		if (value)
			out.add(value);
		p = name + n;
		// The braced form takes the character after the name to be its
		// closing brace, whatever it is; a name that ends the text takes
		// nothing more.
		if (braced && *p)
			++p;
	}
	return out.data;
}

// A "~" begins a home reference at the start or after a blank, ":" or "=",
// judged on the result so far.
bool home_may_start(const Builder &out)
{
	if (out.length == 0)
		return true;
	char before = out.data[out.length - 1];
	return isspace(static_cast<unsigned char>(before)) || before == ':' ||
	       before == '=';
}

// The home directory of the named user (of g.uid, or of the real user when
// g.uid is 0, for an empty name).
const char *home_of(const char *user, size_t n)
{
	struct passwd *pw;
	if (n == 0) {
		pw = getpwuid(g.uid ? static_cast<uid_t>(g.uid) : getuid());
	} else {
		char *name = copy_of(user, n);
		pw = getpwnam(name);
		free(name);
	}
	return pw ? pw->pw_dir : nullptr;
}

char *expand_homes(const char *text)
{
	Builder out;
	out.add("");
	for (const char *p = text; *p;) {
		if (*p == '~' && home_may_start(out)) {
			const char *user = p + 1;
			size_t n = strcspn(user, ":/ \t");
			if (const char *home = home_of(user, n)) {
				out.add(home);
				p = user + n;
				continue;
			}
		}
		out.add(p++, 1);
	}
	return out.data;
}

} // namespace

char *expand_argument(const char *text)
{
	if (!text)
		return diag_fail_null(EINVAL);
	char *vars = variables_expand() ? expand_variables(text) : alloc_strdup(text);
	if (!vars)
		diag_fatalsys("failed to expand");
	char *result = expand_homes(vars);
	free(vars);
	return result;
}

} // namespace sup
