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
void send_pieces_to_syslog(const StreamTarget &t, char *data, size_t n)
{
	for (size_t at = 0; at < n; at += relay_read_max) {
		size_t end = at + relay_read_max < n ? at + relay_read_max : n;
		char kept = data[end];
		data[end] = '\0';
		send_to_syslog(t.stream, t.spec, t.code, data + at);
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

StreamTarget stdout_target{
	.stream = "stdout", .terminal = 1, .file_name = "client_outfd", .file = &g.client_outfd};
StreamTarget stderr_target{
	.stream = "stderr", .terminal = 2, .file_name = "client_errfd", .file = &g.client_errfd};

} // namespace

const OutputStream client_stdout{.fd = &g.out, .name = "out", .target = &stdout_target};
const OutputStream client_stderr{.fd = &g.err, .name = "err", .target = &stderr_target};
const OutputStream client_pty{
	.fd = &g.pty_user_fd, .name = "pty_user_fd", .target = &stdout_target, .what = "stdout/stderr"};

void deliver_choose_files()
{
	auto write = g.timestamp ? stamp_write : rotate_write;
	stdout_target.rotation = g.stdout_rotation;
	stdout_target.write = write;
	stdout_target.code = g.stdout_syslog;
	stdout_target.spec = g.stdout;
	stderr_target.rotation = g.stderr_rotation;
	stderr_target.write = write;
	stderr_target.code = g.stderr_syslog;
	stderr_target.spec = g.stderr;
}

void deliver(const OutputStream &s, char *data, size_t n)
{
	const StreamTarget &t = *s.target;
	copy_to_terminal(t.terminal, t.stream, data, n);
	if (Rotation *rotation = t.rotation) {
		diag_debug(2, "writing client %s (fd %d, %d bytes)", s.what ? s.what : t.stream,
			   rotation->fd, int(n));
		if (t.write(rotation, data, n) == -1)
			diag_errorsys("failed to write(%s = %d)", t.file_name, rotation->fd);
		*t.file = rotation->fd; // a rotation may have changed it
		if (rotation->error) {
			errno = rotation->error;
			rotation->error = 0;
			diag_errorsys("failed to rotate %s, writing on", rotation->path);
		}
	}
	if (t.code)
		send_pieces_to_syslog(t, data, n);
}

} // namespace sup
