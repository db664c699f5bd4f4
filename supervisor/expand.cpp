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
#include "text.h"

namespace sup {

namespace {

// The result grows in a Text; running out of memory ends the supervisor.
Text *new_result()
{
	Text *out = text_substring("", 0, 0);
	if (!out)
		diag_fatalsys("failed to expand");
	return out;
}

void add(Text *out, const char *s, size_t n)
{
	if (text_add(out, s, n) == -1)
		diag_fatalsys("failed to expand");
}

void add(Text *out, const char *s)
{
	add(out, s, strlen(s));
}

char *copy_of(const char *s, size_t n)
{
	char *copy = static_cast<char *>(malloc(n + 1));
	if (!copy)
		diag_fatalsys("failed to expand");
	memcpy(copy, s, n);
	copy[n] = '\0';
	return copy;
}

bool variables_expand()
{
	return g.idiot || !running_as_root();
}

char *expand_variables(const char *text)
{
	Text *out = new_result();
	for (const char *p = text; *p;) {
		if (*p != '$') {
			size_t plain = strcspn(p, "$");
			add(out, p, plain);
			p += plain;
			continue;
		}
		bool braced = p[1] == '{';
		const char *name = p + 1 + braced;
		size_t n = 0;
		while (text_is_name_char(name[n]))
			++n;
		if (n == 0) {
			add(out, p++, 1);
			continue;
		}
		char *var = copy_of(name, n);
		const char *value = getenv(var);
		diag_debug(2, "getenv %s=%s", var, value ? value : "");
		free(var);
		if (value)
			add(out, value);
		p = name + n;
		// The braced form takes the character after the name to be its
		// closing brace, whatever it is; a name that ends the text takes
		// nothing more.
		if (braced && *p)
			++p;
	}
	return text_take(out);
}

// A "~" begins a home reference at the start or after a blank, ":" or "=",
// judged on the result so far.
bool home_may_start(Text *out)
{
	ssize_t length = text_length(out);
	if (length == 0)
		return true;
	char before = text_data(out)[length - 1];
	return isspace(static_cast<unsigned char>(before)) || before == ':' ||
	       before == '=';
}

// The home directory of the named user (of g.uid, or of the real user when
// g.uid is 0, for an empty name).
const char *home_of(const char *user, size_t n)
{
	struct passwd *pw;
	if (n == 0) {
		pw = target_user();
	} else {
		char *name = copy_of(user, n);
		pw = getpwnam(name);
		free(name);
	}
	return pw ? pw->pw_dir : nullptr;
}

char *expand_homes(const char *text)
{
	Text *out = new_result();
	for (const char *p = text; *p;) {
		if (*p == '~' && home_may_start(out)) {
			const char *user = p + 1;
			size_t n = strcspn(user, ":/ \t");
			if (const char *home = home_of(user, n)) {
				add(out, home);
				p = user + n;
				continue;
			}
		}
		// Up to the next "~": what lies between starts no reference.
		size_t plain = 1 + strcspn(p + 1, "~");
		add(out, p, plain);
		p += plain;
	}
	return text_take(out);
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
