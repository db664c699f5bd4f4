/*
 * Prints the daemons found through a pidfile directory and exits. The directory entries are
 * reduced to names, sorted with strsmartcmp, and then checked one at a time, so a daemon may start
 * or end while the list is being printed. Without verbosity only the names of running daemons
 * appear, one to a line; with it, stopped ones and process details are shown too.
 */
#include "list.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>

#include "alloc.h"
#include "diag.h"
#include "dmn.h"
#include "ident.h"
#include "pidfiles.h"
#include "proc.h"
#include "seq.h"
#include "state.h"
#include "status.h"
#include "text.h"

namespace sup {

namespace {

// A digit run's value for the trace; saturates instead of overflowing.
unsigned run_value(const char *digits, size_t n)
{
	// The sum is wider than the result and the loop stops once it passes 32 bits, so it cannot
	// overflow itself: "4294967296" comes back as 4294967295.
	unsigned long long v = 0;
	for (size_t i = 0; i < n && v <= 0xffffffffULL; ++i)
		v = v * 10 + unsigned(digits[i] - '0');
	return v > 0xffffffffULL ? 0xffffffffU : unsigned(v);
}

// Compares two digit runs by value, however long they are: without leading
// zeros, the longer run is the larger; runs of one length compare digit
// by digit.
int compare_runs(const char *a, size_t la, const char *b, size_t lb)
{
	// One digit is always left, so "000" becomes "0" and not an empty run. "007" against "10" then
	// gives 7 - 10 = -3.
	while (la > 1 && *a == '0')
		++a, --la;
	while (lb > 1 && *b == '0')
		++b, --lb;
	if (la <= 9 && lb <= 9) // both fit an int: their difference is the result
		return int(run_value(a, la)) - int(run_value(b, lb));
	// Longer runs could saturate in run_value and seem equal, so length decides first: 10000000000
	// with 11 digits is above 9999999999 with 10.
	if (la != lb)
		return la < lb ? -1 : 1;
	int c = strncmp(a, b, la);
	return (c > 0) - (c < 0);
}

// The sequence holds char pointers, so each argument points to such a pointer and not to the text.
int compare_names(const void *a, const void *b)
{
	return strsmartcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

Seq *collect_names(const char *dir)
{
	Seq *names = seq_create(free);
	// The directory is opened only if the sequence was created, so one test covers both failures.
	DIR *d = names ? opendir(dir) : nullptr;
	if (!d)
		diag_fatalsys("failed to list currently running daemons");
	while (struct dirent *entry = readdir(d)) {
		size_t length = dmn_pidfile_name_length(entry->d_name);
		if (!length)
			continue;
		Text *name = text_substring(entry->d_name, 0, length);
		// The next readdir may overwrite the entry, so a copy is kept, allocated to suit the free
		// that the sequence was created with.
		char *copy = name ? alloc_strdup(text_data(name)) : nullptr;
		text_release(name);
		if (!copy || !seq_append(names, copy))
			diag_fatalsys("failed to list currently running daemons");
	}
	closedir(d);
	return names;
}

void list_one(const char *dir, const char *name, bool standard_dir)
{
	char *path = dmn_pidfile_in(dir, name);
	if (!path)
		diag_fatalsys("failed to list currently running daemons");
	int running = dmn_is_running(path);
	bool verbose = ident_verbosity() != 0;
	if (running == -1 && errno == ENODEV) {
		// Not a regular file (a FIFO, say): no pidfile at all.
	} else if (running == -1) {
		// One daemon that cannot be checked does not end the list.
		diag_errorsys("failed to tell if the %s daemon is running", name);
	} else if (running == 0) {
		if (verbose)
			printf("%s is not running%s\n", name,
			       standard_dir ? " (or is independent)" : "");
	} else if (!verbose) {
		printf("%s\n", name);
	} else {
		pid_t pid = dmn_read_pid(path);
		pid_t client = get_clientpid(path);
		char more[status_suffix_max];
		status_suffix(path, pid, client, more, sizeof more);
		if (client != -1) {
			printf("%s is running (pid %d) (client pid %d)%s\n", name, int(pid),
			       int(client), more);
		} else {
			// Without a client, the command name decides: "daemon" is a supervisor whose client is
			// down, another name is a process that runs independently, and an unknown name adds no
			// remark.
			int daemon = is_daemon_process(pid);
			printf("%s is running (pid %d)%s%s\n", name, int(pid),
			       daemon == 1   ? " (client is not running)"
			       : daemon == 0 ? " (independent)"
					     : "",
			       more);
		}
	}
	free(path);
}

} // namespace

void list_named()
{
	diag_debug(2, "printing a list of currently running daemons: pidfiles %s",
		   g.pidfiles ? g.pidfiles : "default");
	const char *dir = pidfiles_dir();
	bool standard_dir = dmn_is_default_pidfile_dir(dir);
	diag_debug(1, "list");
	Seq *names = collect_names(dir);
	if (seq_length(names) == 0) {
		if (ident_verbosity() != 0)
			printf("No named daemons are running\n");
		fflush(stdout);
		exit(0);
	}
	if (!seq_sort(names, compare_names))
		diag_fatalsys("failed to list currently running daemons");
	while (seq_has_next(names) == 1)
		list_one(dir, static_cast<char *>(seq_next(names)), standard_dir);
	fflush(stdout);
	exit(0);
}

int is_daemon_process(pid_t pid)
{
	ProcText text;
	const char *name = proc_comm(pid, text);
	if (!name)
		return -1;
	return strcmp(name, "daemon") == 0 ? 1 : 0;
}

int strsmartcmp(const char *a, const char *b)
{
	diag_debug(1, "strsmartcmp(%s, %s)", a ? a : "(null)", b ? b : "(null)");
	// A null sorts before any string, and two nulls are equal.
	if (!a || !b)
		return a ? 1 : b ? -1 : 0;
	size_t la = strlen(a), lb = strlen(b);
	diag_debug(2, "la %d, lb %d", int(la), int(lb));
	size_t i = 0, j = 0;
	for (;;) {
		if (i >= la || j >= lb) {
			diag_debug(2, " 4 ia %d(%s), ib %d(%s)", int(i), a + i, int(j), b + j);
			return strcasecmp(a + i, b + j);
		}
		diag_debug(2, " 1 ia %d(%s), ib %d(%s)", int(i), a + i, int(j), b + j);
		// Stops at a digit even when both sides agree, so that whole runs are compared. Skipping
		// the shared 1 of web100 and web19 would leave 00 against 9 and put web100 first. Testing
		// a[i] is enough, as b[j] equals it here.
		while (i < la && j < lb &&
		       tolower(static_cast<unsigned char>(a[i])) ==
			       tolower(static_cast<unsigned char>(b[j])) &&
		       !text_is_digit(a[i]))
			++i, ++j;
		diag_debug(2, " 2 ia %d(%s), ib %d(%s)", int(i), a + i, int(j), b + j);
		if (i >= la || j >= lb || !text_is_digit(a[i]) || !text_is_digit(b[j])) {
			diag_debug(2, " 3 ia %d(%s), ib %d(%s)", int(i), a + i, int(j), b + j);
			return strcasecmp(a + i, b + j);
		}
		size_t ra = strspn(a + i, text_digits), rb = strspn(b + j, text_digits);
		// These values are for the trace only and may be saturated; compare_runs decides the
		// order.
		unsigned va = run_value(a + i, ra), vb = run_value(b + j, rb);
		int diff = compare_runs(a + i, ra, b + j, rb);
		diag_debug(2, " X %u cmp %u = %d", va, vb, diff);
		if (diff)
			return diff;
		// The runs may differ in length though equal in value, so each index moves by its own:
		// web02 and web2 both reach their end here and compare equal.
		i += ra;
		j += rb;
	}
}

} // namespace sup
