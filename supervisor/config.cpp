/*
 * Reads option entries and environment variables from the configuration files and feeds the
 * options to the command-line parser. config() loads the system files and then the user's; each
 * logical line reaches config_parse(), which either sets a variable at once or appends an entry to
 * the shared list. Options wait until all files are read: config_process() then applies the "*"
 * entries and after them those for g.name. A named entry in a system file is thus applied later
 * than a "*" entry in the user's file.
 */
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include "alloc.h"
#include "diag.h"
#include "dmn.h"
#include "expand.h"
#include "ident.h"
#include "safety.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

constexpr size_t name_max = 511;
constexpr size_t options_max = 4095;
constexpr size_t explanation_max = 256;

// The list's destructor: an entry owns its name and its option strings.
void release_entry(void *item)
{
	ConfigEntry *entry = static_cast<ConfigEntry *>(item);
	free(entry->name);
	seq_release(entry->options);
	free(entry);
}

// A fixed set does not depend on the locale and takes negative char values, which isspace does
// not.
bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_variable_name(const char *name)
{
	if (!text_is_name_char(name[0]) || text_is_digit(name[0]))
		return false;
	for (const char *p = name; *p; ++p)
		if (!text_is_name_char(*p))
			return false;
	return true;
}

void read_file(Seq *entries, const char *path)
{
	dmn_read_config(path, entries, config_parse);
}

void load_file(Seq *entries, const char *path)
{
	// Where the safety rules do not apply, the file is read without a check. Otherwise 1 means
	// accepted, 0 refused with the reason in why, and anything else a failed check; a file that
	// does not exist is passed over silently.
	if (!safety_applies()) {
		read_file(entries, path);
		return;
	}
	char why[explanation_max] = "";
	int safe = dmn_path_is_safe(path, why, sizeof why);
	if (safe == 1)
		read_file(entries, path);
	else if (safe == 0)
		error("ignoring unsafe %s (%s)", path, why);
	else if (errno != ENOENT)
		diag_errorsys("ignoring %s (failed to check if it is safe) %d", path, errno);
}

void load_directory(Seq *entries, const char *path)
{
	char *dir = nullptr;
	if (asprintf(&dir, "%s.d", path) == -1) {
		diag_errorsys("failed to load %s%s/*", path, ".d");
		return;
	}
	DIR *d = opendir(dir);
	// The directory is optional, so failing to open it is not reported.
	if (!d) {
		free(dir);
		return;
	}
	while (struct dirent *entry = readdir(d)) {
		// Skips "." and ".." along with hidden files. The rest are read in readdir's order, which
		// is not sorted, so files here should not depend on one another's order.
		if (entry->d_name[0] == '.')
			continue;
		char *file = nullptr;
		if (asprintf(&file, "%s/%s", dir, entry->d_name) == -1) {
			diag_errorsys("failed to load %s/%s", dir, entry->d_name);
			// The pointer is not usable after a failed asprintf; leaving the loop skips its free
			// but still closes the directory.
			break;
		}
		char why[explanation_max] = "";
		int safe = safety_applies() ? dmn_path_is_safe(file, why, sizeof why) : 1;
		if (safe == 1)
			read_file(entries, file);
		else if (safe == 0)
			error("ignoring unsafe %s (%s)", file, why);
		else
			diag_errorsys("ignoring %s (failed to check if it is safe)", file);
		free(file);
	}
	closedir(d);
	free(dir);
}

// Copies characters of a line into out (at most max of them, a backslash
// taking the next character literally) until stop says so; returns the
// position after what was read, and whether more remained.
const char *read_field(const char *p, char *out, size_t max, bool (*stop)(char),
		       bool &overflow)
{
	size_t n = 0;
	overflow = false;
	while (*p && !stop(*p)) {
		if (*p == '\\' && p[1])
			++p;
		else if (*p == '\\')
			break;
		if (n == max) {
			overflow = true;
			break;
		}
		out[n++] = *p++;
	}
	out[n] = '\0';
	return p;
}

bool ends_name(char c)
{
	return is_blank(c) || c == '=';
}

bool ends_nothing(char)
{
	return false;
}

[[noreturn]] void syntax_error(const char *path, int lineno, const char *what,
			       const char *line)
{
	diag_fatal("syntax error in %s, line %d, %s:\n%s", path, lineno, what, line);
}

void assign_variable(const char *path, int lineno, const char *name, const char *value,
		     const char *line)
{
	if (!is_variable_name(name))
		syntax_error(path, lineno, "invalid environment variable name", line);
	char *expanded = expand_argument(value);
	char *assignment = nullptr;
	if (!expanded || asprintf(&assignment, "%s=%s", name, expanded) == -1)
		diag_fatalsys("failed to parse %s", path);
	free(expanded);
	diag_debug(2, "putenv %s", assignment);
	// The variable is set as soon as its line is read, so it is already in place when later lines
	// are expanded.
	putenv(assignment); // the environment keeps the text: never freed
}

char *trimmed_option(Text *item)
{
	char *s = text_data(item);
	while (is_blank(*s))
		++s;
	size_t n = strlen(s);
	while (n > 0 && is_blank(s[n - 1]))
		s[--n] = '\0';
	// Room for the two dashes and the null: " umask=022 " trims to 9 characters and takes 12 bytes
	// as "--umask=022".
	char *option = diag_need(static_cast<char *>(malloc(n + 3)));
	text_copy(option, "--", n + 3);
	text_append(option, s, n + 3);
	return option;
}

} // namespace

void config_parse(void *obj, const char *path, char *line, int lineno)
{
	Seq *entries = static_cast<Seq *>(obj);
	diag_debug(1, "config_parse(obj = %p, path = %s, line = \"%s\", lineno = %d)", obj,
		   path, line, lineno);
	const char *p = line;
	while (is_blank(*p))
		++p;
	char name[name_max + 1];
	bool too_long;
	p = read_field(p, name, name_max, ends_name, too_long);
	if (!*name)
		syntax_error(path, lineno, "expected * or a daemon name", line);
	// Only an '=' directly after the name makes an assignment; "A = b" is an entry for a daemon A
	// with the option text "= b". The value bypasses read_field(), so expand_argument() gets its
	// backslashes untouched.
	if (*p == '=') {
		assign_variable(path, lineno, name, p + 1, line);
		return;
	}
	if (!*p)
		syntax_error(path, lineno, "expected options", line);
	// A complete name stops at a blank, '=' or the line's end; any other character here means that
	// reading stopped early.
	if (!is_blank(*p))
		syntax_error(path, lineno, "name too long", line);
	while (is_blank(*p))
		++p;
	char options[options_max + 1];
	p = read_field(p, options, options_max, ends_nothing, too_long);
	if (too_long)
		syntax_error(path, lineno, "options too long", line);
	if (!*options)
		syntax_error(path, lineno, "expected options", line);
	config_create(entries, name, options);
}

void config_create(Seq *entries, const char *name, const char *options)
{
	diag_debug(1, "config_create(name = \"%s\", options = \"%s\")", name, options);
	ConfigEntry *entry = static_cast<ConfigEntry *>(malloc(sizeof(ConfigEntry)));
	Seq *items = text_split(options, ",");
	// The entry gets its own copies, because name and options are config_parse()'s local buffers.
	if (!entry || !items || !(entry->name = alloc_strdup(name)) ||
	    !(entry->options = seq_create(free)))
		diag_out_of_memory();
	while (seq_has_next(items) == 1)
		if (!seq_append(entry->options,
				trimmed_option(static_cast<Text *>(seq_next(items)))))
			diag_out_of_memory();
	seq_release(items);
	if (!seq_append(entries, entry))
		diag_out_of_memory();
}

void config_process(Seq *entries, const char *target)
{
	diag_debug(1, "config_process(target = %s)", target);
	while (seq_has_next(entries) == 1) {
		ConfigEntry *entry = static_cast<ConfigEntry *>(seq_next(entries));
		// An exact comparison: "*" is no wildcard here, which is why config() makes a separate
		// pass for it.
		if (strcmp(entry->name, target) != 0)
			continue;
		ssize_t n = seq_length(entry->options);
		// For two options this is four slots: the program name, both options and the closing null.
		char **argv = diag_need(
			static_cast<char **>(calloc(size_t(n) + 2, sizeof(char *))));
		argv[0] = diag_need(alloc_strdup(ident_name()));
		for (ssize_t i = 0; i < n; ++i)
			argv[i + 1] = diag_need(
				alloc_strdup(static_cast<char *>(seq_item(entry->options, i))));
		// Makes glibc's getopt start afresh, since each matching entry is a new vector.
		optind = 0;
		ident_parse_options(int(n) + 1, argv); // operands left over are ignored
		// getopt may reorder the vector but keeps its pointers, so each copy is still freed once.
		// An option handler that keeps its argument needs its own copy.
		for (ssize_t i = 0; i <= n; ++i)
			free(argv[i]);
		free(argv);
	}
}

void config_load(Seq *entries, const char *path)
{
	diag_debug(1, "config_load(configfile = %s)", path);
	load_file(entries, path);
	load_directory(entries, path);
}

Seq *config()
{
	diag_debug(1, "config()");
	Seq *entries = diag_need(seq_create(release_entry));
	// noconfig leaves out only the system files; the user's are still loaded below.
	if (!g.noconfig)
		config_load(entries, g.config ? g.config : "/etc/daemon.conf");
	struct passwd *pw = target_user();
	if (pw) {
		char *rc = nullptr;
		if (asprintf(&rc, "%s/.daemonrc", pw->pw_dir) == -1)
			diag_out_of_memory();
		config_load(entries, rc);
		free(rc);
	}
	config_process(entries, "*");
	if (g.name)
		config_process(entries, g.name);
	return entries;
}

} // namespace sup
