#include "status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag.h"
#include "dmn.h"
#include "fileio.h"
#include "proc.h"
#include "ident.h"
#include "pidfiles.h"
#include "state.h"

namespace sup {

namespace {

constexpr long long ns_per_s = 1000000000LL;
constexpr long long ns_per_us = 1000LL;
// The verbosity from which the named-daemon commands tell more.
constexpr int status_verbosity = 2;

enum class End { none, exited, killed };

// What the file says; times are nanoseconds since boot, as the
// supervisor's clock has them.
struct Status {
	pid_t pid = 0;
	long long start = -1;
	pid_t client = 0; // 0: no client runs
	long long client_start = -1;
	int starts = -1;
	End end = End::none;
	int end_value = 0;
	long long end_at = -1;
};

// The supervisor's own.
struct Writer {
	char *path = nullptr; // null: no status file
	Status status;
	bool failure_reported = false;
};

Writer writer;

long long boot_now()
{
	struct timespec ts;
	if (clock_gettime(CLOCK_BOOTTIME, &ts) == -1)
		return -1;
	return ts.tv_sec * ns_per_s + ts.tv_nsec;
}

// When the process started, as /proc tells this process: ns since boot,
// or -1 when unknown.
long long proc_start(pid_t pid)
{
	// The fields follow the command, the first of them being field 3.
	ProcText text;
	const char *p = proc_stat(pid, text);
	for (int field = 2; p && field < 22; ++field) // starttime is field 22
		p = strchr(p + 1, ' ');
	if (!p)
		return -1;
	char *end = nullptr;
	errno = 0;
	unsigned long long ticks = strtoull(p + 1, &end, 10);
	long hz = sysconf(_SC_CLK_TCK);
	if (errno || end == p + 1 || hz <= 0)
		return -1;
	auto per_s = static_cast<unsigned long long>(hz);
	return static_cast<long long>(ticks / per_s) * ns_per_s +
	       static_cast<long long>(ticks % per_s) * ns_per_s / hz;
}

// Appends to text (of size size, used bytes at *used) as snprintf would.
void add(char *text, size_t size, size_t *used, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
void add(char *text, size_t size, size_t *used, const char *format, ...)
{
	if (*used >= size)
		return;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(text + *used, size - *used, format, args);
	va_end(args);
	if (n > 0)
		*used += size_t(n);
}

void add_time(char *text, size_t size, size_t *used, const char *key, long long ns)
{
	add(text, size, used, "%s %lld.%06lld\n", key, ns / ns_per_s,
	    ns % ns_per_s / ns_per_us);
}

// The file's text, one "key value" line each.
size_t format_status(const Status &s, char *text, size_t size)
{
	size_t used = 0;
	add(text, size, &used, "pid %d\n", int(s.pid));
	add_time(text, size, &used, "start", s.start);
	if (s.client) {
		add(text, size, &used, "client_pid %d\n", int(s.client));
		add_time(text, size, &used, "client_start", s.client_start);
		add(text, size, &used, "client_ready %s\n", g.client_ready ? "yes" : "no");
	}
	add(text, size, &used, "starts %d\n", s.starts);
	if (s.end != End::none) {
		add(text, size, &used, "last_end %s %d\n",
		    s.end == End::exited ? "exited" : "killed", s.end_value);
		add_time(text, size, &used, "last_end_at", s.end_at);
	}
	return used < size ? used : size;
}

// A fresh file beside the old one, renamed over it: a reader finds the
// old text or the new, never a part.  Never through a link planted at the
// temporary name.  0, or -1 with errno.
int replace_file(const char *path, const char *text, size_t n)
{
	char *temporary = nullptr;
	if (asprintf(&temporary, "%s.new", path) == -1)
		return -1;
	constexpr int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC;
	int fd = open(temporary, flags, 0644);
	// What a supervisor that died while writing left behind.
	if (fd == -1 && errno == EEXIST && unlink(temporary) == 0)
		fd = open(temporary, flags, 0644);
	int rc = -1;
	if (fd != -1) {
		// As readable as the pidfile, whatever the umask.
		bool written = fchmod(fd, 0644) == 0 && fileio_write_all(fd, text, n) == 0;
		bool closed = close(fd) == 0;
		rc = written && closed && rename(temporary, path) == 0 ? 0 : -1;
		if (rc == -1) {
			int err = errno;
			unlink(temporary);
			errno = err;
		}
	}
	int err = errno;
	free(temporary);
	errno = err;
	return rc;
}

void write_status()
{
	if (!writer.path)
		return;
	char text[512];
	size_t n = format_status(writer.status, text, sizeof text);
	diag_debug(2, "writing status file %s", writer.path);
	if (replace_file(writer.path, text, n) == -1 && !writer.failure_reported) {
		writer.failure_reported = true;
		diag_errorsys("failed to write status file %s", writer.path);
	}
}

void remove_status_file()
{
	if (writer.path)
		unlink(writer.path);
}

// Parses "seconds.microseconds" into ns; false when it is not that.
bool parse_time(const char *text, long long *ns)
{
	long long s = 0, us = 0;
	if (sscanf(text, "%lld.%6lld", &s, &us) != 2 || s < 0 || us < 0)
		return false;
	*ns = s * ns_per_s + us * ns_per_us;
	return true;
}

// Reads the status file at path; false when there is none to be read.
bool read_status(const char *path, Status *s)
{
	char text[fileio_text_max + 1];
	if (fileio_read_text(path, text, fileio_text_max) <= 0)
		return false;
	char *save = nullptr;
	for (char *line = strtok_r(text, "\n", &save); line;
	     line = strtok_r(nullptr, "\n", &save)) {
		char *value = strchr(line, ' ');
		if (!value)
			continue;
		*value++ = '\0';
		if (strcmp(line, "pid") == 0)
			s->pid = dmn_parse_pid(value);
		else if (strcmp(line, "start") == 0)
			parse_time(value, &s->start);
		else if (strcmp(line, "starts") == 0)
			s->starts = atoi(value);
		else if (strcmp(line, "last_end_at") == 0)
			parse_time(value, &s->end_at);
		else if (strcmp(line, "last_end") == 0) {
			if (sscanf(value, "exited %d", &s->end_value) == 1)
				s->end = End::exited;
			else if (sscanf(value, "killed %d", &s->end_value) == 1)
				s->end = End::killed;
		}
	}
	return true;
}

long long whole_seconds(long long ns)
{
	return ns > 0 ? ns / ns_per_s : 0;
}

} // namespace

char *status_path(const char *pidfile_path)
{
	return pidfile_sibling(pidfile_path, ".status");
}

void start_status_file()
{
	if (!g.pidfile_path)
		return;
	writer.path = status_path(g.pidfile_path);
	if (!writer.path) {
		writer.failure_reported = true;
		diag_errorsys("failed to write status file for %s", g.pidfile_path);
		return;
	}
	writer.status.pid = getpid();
	writer.status.start = proc_start(getpid());
	if (writer.status.start == -1)
		writer.status.start = boot_now();
	writer.status.starts = 0;
	diag_debug(2, "atexit(remove_status_file)");
	if (atexit(remove_status_file) != 0) {
		diag_errorsys("failed to atexit(remove_status_file)");
		free(writer.path);
		writer.path = nullptr;
		return;
	}
	write_status();
}

void status_client_started()
{
	writer.status.client = g.pid;
	writer.status.client_start = boot_now();
	writer.status.starts = g.clients_started;
	write_status();
}

void status_client_ended(int status)
{
	writer.status.client = 0;
	if (status != -1) {
		writer.status.end = WIFEXITED(status) ? End::exited : End::killed;
		writer.status.end_value = WIFEXITED(status) ? WEXITSTATUS(status)
							    : WTERMSIG(status);
		writer.status.end_at = boot_now();
	}
	write_status();
}

void status_update()
{
	write_status();
}

void status_suffix(const char *pidfile_path, pid_t pid, pid_t client, char *suffix,
		   size_t size)
{
	size_t used = 0;
	suffix[0] = '\0';
	if (ident_verbosity() < status_verbosity)
		return;
	long long now = boot_now();
	long long start = proc_start(pid);
	if (start != -1)
		add(suffix, size, &used, " (up %llds)", whole_seconds(now - start));
	long long client_start = client > 0 ? proc_start(client) : -1;
	if (client_start != -1)
		add(suffix, size, &used, " (client up %llds)",
		    whole_seconds(now - client_start));
	Status s;
	char *path = status_path(pidfile_path);
	// Only what this supervisor wrote: not a file one that died left.
	bool known = path && read_status(path, &s) && s.pid == pid && s.starts >= 0;
	free(path);
	if (!known)
		return;
	add(suffix, size, &used, " (%d start%s)", s.starts, diag_plural(s.starts));
	if (s.end == End::none || s.end_at == -1)
		return;
	// Measured from the supervisor's start, which /proc gives in this
	// reader's clock: the supervisor's own clock may be another.
	long long ago = start != -1 && s.start != -1 ? (now - start) - (s.end_at - s.start)
						      : now - s.end_at;
	if (s.end == End::exited)
		add(suffix, size, &used, " (last client exited with %d status %llds ago)",
		    s.end_value, whole_seconds(ago));
	else
		add(suffix, size, &used, " (last client killed by signal %d %llds ago)",
		    s.end_value, whole_seconds(ago));
}

} // namespace sup
