#include "safety.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coproc.h"
#include "diag.h"
#include "dmn.h"
#include "state.h"

namespace sup {

namespace {

constexpr size_t header_max = 256;
// Scripts run through env by scripts run through env...: a chain that
// leads back to itself must not recurse for ever.
constexpr int max_depth = 16;

int check(const char *program, char *explanation, int depth);

// The file's first line: when it names an interpreter, that must be safe
// too, and so must the program that /usr/bin/env would run.
int check_interpreter(const char *path, char *explanation, int depth)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		return 1;
	char header[header_max];
	ssize_t n = read(fd, header, sizeof header);
	close(fd);
	if (n <= 0)
		return 1;
	header[n < ssize_t(header_max) ? n : ssize_t(header_max) - 1] = '\0';
	if (strncmp(header, "#!", 2) != 0)
		return 1;
	const char *word = header + 2;
	size_t length = strcspn(word, " \n");
	if (length == 0)
		return 1;
	char interpreter[header_max];
	memcpy(interpreter, word, length);
	interpreter[length] = '\0';
	diag_debug(2, "checking #! interpreter: %s", interpreter);
	int safe = dmn_path_is_safe(interpreter, explanation, safety_explanation_max);
	if (safe != 1)
		return safe;
	if (strncmp(interpreter, "/usr/bin/env", 12) != 0 ||
	    !isspace(static_cast<unsigned char>(word[length])))
		return 1;
	const char *program = word + 13;
	size_t program_length = strcspn(program, " \n");
	char name[header_max];
	memcpy(name, program, program_length);
	name[program_length] = '\0';
	diag_debug(2, "checking interpreter (via env): %s", name);
	return check(name, explanation, depth + 1);
}

// Asks about the file found; a safe file's interpreter is examined next.
int check_found(const char *path, char *explanation, int depth)
{
	diag_debug(2, "checking \"%s\"", path);
	int safe = dmn_path_is_safe(path, explanation, safety_explanation_max);
	return safe == 1 ? check_interpreter(path, explanation, depth) : safe;
}

// Judges the file that the client's start will run: the first runnable
// candidate of the same search, skipping what the start skips.
int search(const char *program, char *explanation, int depth)
{
	const char *element = coproc_search_path();
	diag_debug(2, "PATH = %s", element);
	char candidate[coproc_candidate_max];
	while (coproc_next_candidate(&element, program, candidate)) {
		int runnable = coproc_runnable(candidate);
		if (runnable == 1)
			return check_found(candidate, explanation, depth);
		if (runnable == -1)
			diag_errorsys("failed to stat(\"%s\")", candidate);
	}
	return diag_fail(ENOENT);
}

int check(const char *program, char *explanation, int depth)
{
	diag_debug(1, "safety_check(\"%s\")", program);
	if (depth > max_depth)
		return diag_fail(ELOOP);
	if (!strchr(program, '/'))
		return search(program, explanation, depth);
	char *absolute = dmn_absolute_path(program);
	if (!absolute)
		return -1;
	int result = check_found(absolute, explanation, depth);
	int err = errno;
	free(absolute);
	errno = err;
	return result;
}

} // namespace

bool safety_applies()
{
	return g.safe || (running_as_root() && !g.unsafe);
}

void check_client_program()
{
	if (!safety_applies())
		return;
	char why[safety_explanation_max] = "";
	int safe = safety_check(g.cmdpath, why);
	if (safe == 0)
		diag_fatal("refusing to execute unsafe program: %s (%s)", g.cmdpath, why);
	if (safe != 1)
		diag_fatalsys("failed to tell if %s is safe", g.cmdpath);
}

int safety_check(const char *program, char *explanation)
{
	return check(program, explanation, 0);
}

int safety_check_interpreter(const char *path, char *explanation)
{
	return check_interpreter(path, explanation, 0);
}

} // namespace sup
