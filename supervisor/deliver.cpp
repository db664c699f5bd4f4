#include "deliver.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "diag.h"
#include "fileio.h"
#include "sigq.h"
#include "stamp.h"
#include "state.h"

namespace sup {

namespace {

// One syslog message for each line; a last piece without its newline is
// a message too.
void send_to_syslog(const char *stream, const char *spec, int code, char *text)
{
	char *line = text;
	for (char *nl; (nl = strchr(line, '\n')); line = nl + 1) {
		int len = static_cast<int>(nl - line);
		diag_debug(2, "%s syslog(%s, %*.*s)", stream, spec, len, len, line);
		syslog(code, "%*.*s", len, len, line);
	}
	if (*line) {
		diag_debug(2, "%s syslog(%s, %s)", stream, spec, line);
		syslog(code, "%s", line);
	}
}

// A chunk read at once may be larger than one of the relay's reads of
// record; syslog gets each relay_read_max piece on its own, so that its
// messages are cut exactly where those reads would have cut them.
void send_pieces_to_syslog(const OutputStream &s, char *data, size_t n)
{
	for (size_t at = 0; at < n; at += relay_read_max) {
		size_t end = at + relay_read_max < n ? at + relay_read_max : n;
		char kept = data[end];
		data[end] = '\0';
		send_to_syslog(s.stream, *s.spec, *s.code, data + at);
		data[end] = kept;
	}
}

void copy_to_terminal(int fd, const char *name, const char *data, size_t n)
{
	// A write that a signal cuts short (a slow reader of ours, and the
	// client's end meanwhile) goes on where it stopped; the signal is
	// handled in between.
	if (g.foreground && fileio_write_all(fd, data, n, nullptr, sigq_dispatch_all) == -1)
		diag_errorsys("failed to write(fd %s, buf %*.*s)", name, int(n), int(n), data);
}

} // namespace

const OutputStream client_stdout{&g.out,          "out",           "stdout",
				 "stdout",        1,               "client_outfd",
				 &g.client_outfd, &g.stdout_rotation,
				 &g.stdout_syslog, &g.stdout};
const OutputStream client_stderr{&g.err,          "err",           "stderr",
				 "stderr",        2,               "client_errfd",
				 &g.client_errfd, &g.stderr_rotation,
				 &g.stderr_syslog, &g.stderr};
const OutputStream client_pty{&g.pty_user_fd,   "pty_user_fd",   "stdout",
			      "stdout/stderr",  1,               "client_outfd",
			      &g.client_outfd,  &g.stdout_rotation,
			      &g.stdout_syslog, &g.stdout};

void deliver(const OutputStream &s, char *data, size_t n)
{
	copy_to_terminal(s.terminal, s.stream, data, n);
	Rotation *rotation = *s.rotation;
	if (rotation) {
		diag_debug(2, "writing client %s (fd %d, %d bytes)", s.what, rotation->fd, int(n));
		if ((g.timestamp ? stamp_write(rotation, data, n) : rotate_write(rotation, data, n)) ==
		    -1)
			diag_errorsys("failed to write(%s = %d)", s.file_name, rotation->fd);
		*s.file = rotation->fd; // a rotation may have changed it
		if (rotation->error) {
			errno = rotation->error;
			rotation->error = 0;
			diag_errorsys("failed to rotate %s, writing on", rotation->path);
		}
	}
	if (*s.code)
		send_pieces_to_syslog(s, data, n);
}

} // namespace sup
