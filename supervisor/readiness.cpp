#include "readiness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag.h"
#include "dmn.h"
#include "fileio.h"
#include "manager.h"
#include "notify.h"
#include "pidfiles.h"
#include "seq.h"
#include "state.h"
#include "status.h"

extern char **environ;

namespace sup {

namespace {

constexpr int default_wait_seconds = 60;

struct Readiness {
	int pipe_read = -1;   // the supervisor's end of the current client's pipe
	int pipe_write = -1;  // the client's end, between creation and the start
	int held = -1;        // descriptor notify_fd, kept from the pipes of a start
	int socket = -1;      // --notify-socket
	char socket_name[notify_name_max] = {};
	bool awaited = false; // a detached start waits for the first client
	long long deadline = 0; // its end, in monotonic milliseconds
};

Readiness r;

void close_fd(int *fd)
{
	if (*fd != -1) {
		close(*fd);
		*fd = -1;
	}
}

// NAME.ready beside NAME.clientpid; null without a pidfile (or memory).
char *ready_path(const char *pidfile_path)
{
	if (!pidfile_path)
		return nullptr;
	char *clientpid = clientpidfile_path(pidfile_path);
	if (!clientpid)
		return nullptr;
	size_t n = strlen(clientpid) - strlen("clientpid");
	char *path = nullptr;
	if (asprintf(&path, "%.*sready", int(n), clientpid) == -1)
		path = nullptr;
	free(clientpid);
	return path;
}

void remove_ready_mark()
{
	if (char *path = ready_path(g.pidfile_path)) {
		unlink(path);
		free(path);
	}
}

// A fresh file, never through a link planted at the path.
void write_ready_mark()
{
	char *path = ready_path(g.pidfile_path);
	if (!path)
		return;
	unlink(path);
	int fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644);
	if (fd == -1 || dmn_write_pid(fd, g.pid) == -1)
		diag_errorsys("failed to write the ready mark %s", path);
	if (fd != -1)
		close(fd);
	free(path);
}

// What ended a client, for the messages: "exited with 3 status".
void describe_end(int status, char *text, size_t size)
{
	if (WIFEXITED(status))
		snprintf(text, size, "exited with %d status", WEXITSTATUS(status));
	else
		snprintf(text, size, "killed by signal %d", WTERMSIG(status));
}

void became_ready()
{
	if (g.client_ready)
		return;
	g.client_ready = 1;
	// A line on the descriptor is the whole report: nothing more is read.
	close_fd(&r.pipe_read);
	if (g.foreground)
		error("client (pid %d) is ready", int(g.pid));
	diag_debug(2, "client (pid %d) is ready", int(g.pid));
	write_ready_mark();
	status_update();
	if (r.awaited) {
		r.awaited = false;
		dmn_report_started();
	}
	manager_client_ready();
}

// Reads what the client wrote on its descriptor: a newline is its report;
// the end without one is none.
void read_pipe()
{
	char buf[512];
	for (;;) {
		ssize_t n = read(r.pipe_read, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n > 0 && !memchr(buf, '\n', size_t(n)))
			continue;
		if (n > 0) {
			became_ready();
			return;
		}
		if (n == 0) {
			diag_debug(2, "client closed its readiness descriptor without a report");
			close_fd(&r.pipe_read);
		}
		return; // EAGAIN: nothing more now
	}
}

// Keeps a status text for people: control characters become spaces.
void keep_status(const char *text, size_t n)
{
	if (n >= sizeof g.client_status)
		n = sizeof g.client_status - 1;
	for (size_t i = 0; i < n; ++i) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		g.client_status[i] = c < 0x20 || c == 0x7f ? ' ' : char(c);
	}
	g.client_status[n] = '\0';
	diag_debug(2, "client (pid %d) status: %s", int(g.pid), g.client_status);
}

// Reads every datagram waiting; only the client's own count.
void read_socket()
{
	char buf[4096];
	for (;;) {
		pid_t sender = 0;
		ssize_t n = notify_receive(r.socket, buf, sizeof buf, &sender);
		if (n == -1) {
			if (errno == EMSGSIZE)
				continue;
			return;
		}
		if (sender != g.pid || g.pid <= 0) {
			diag_debug(2, "ignoring a notification from pid %d", int(sender));
			continue;
		}
		NotifyMessage m;
		if (!notify_parse(buf, size_t(n), &m)) {
			diag_debug(2, "ignoring a notification holding a NUL byte");
			continue;
		}
		if (m.status)
			keep_status(m.status, m.status_length);
		if (m.ready)
			became_ready();
	}
}

void read_reports()
{
	if (r.pipe_read != -1)
		read_pipe();
	if (r.socket != -1)
		read_socket();
}

// The client's environment gets NOTIFY_SOCKET=name: in the prepared list
// (replacing one given there), or the supervisor's own.
void name_socket_to_client()
{
	if (!g.envp) {
		if (setenv("NOTIFY_SOCKET", r.socket_name, 1) == -1)
			diag_fatalsys("out of memory");
		return;
	}
	char *entry = nullptr;
	if (asprintf(&entry, "NOTIFY_SOCKET=%s", r.socket_name) == -1)
		diag_fatalsys("out of memory");
	size_t n = 0;
	while (g.envp[n] && strncmp(g.envp[n], "NOTIFY_SOCKET=", 14) != 0)
		++n;
	if (g.envp[n]) {
		g.envp[n] = entry;
		return;
	}
	char **envp = static_cast<char **>(realloc(g.envp, (n + 2) * sizeof *envp));
	if (!envp)
		diag_fatalsys("out of memory");
	envp[n] = entry;
	envp[n + 1] = nullptr;
	g.envp = envp;
}

} // namespace

bool readiness_enabled()
{
	return g.notify_fd || g.notify_socket;
}

int readiness_wait_seconds()
{
	return g.wait ? g.wait : default_wait_seconds;
}

void prepare_readiness()
{
	if (!readiness_enabled())
		return;
	diag_debug(1, "prepare_readiness()");
	if (g.notify_socket) {
		r.socket = notify_open_listener(r.socket_name);
		if (r.socket == -1)
			diag_fatalsys("failed to open the client's notification socket");
		diag_debug(2, "client notification socket %s", r.socket_name);
		name_socket_to_client();
	}
	if (!g.foreground) {
		r.awaited = true;
		r.deadline = fileio_monotonic_msec() + static_cast<long long>(readiness_wait_seconds()) * 1000;
	}
	if (g.pidfile_path && atexit(remove_ready_mark) != 0)
		diag_errorsys("failed to atexit(remove_ready_mark)");
}

void readiness_before_start()
{
	g.client_ready = 0;
	g.client_status[0] = '\0';
	if (!g.notify_fd)
		return;
	int p[2];
	if (pipe2(p, O_CLOEXEC) == -1)
		diag_fatalsys("failed to make the client's readiness descriptor");
	r.pipe_read = p[0];
	r.pipe_write = p[1];
	// While descriptor notify_fd is ours, none of the start's own
	// descriptors can be it, so that the child can take it over.
	if (fcntl(g.notify_fd, F_GETFD) == -1 &&
	    (r.held = dup3(p[1], g.notify_fd, O_CLOEXEC)) == -1)
		diag_fatalsys("failed to make the client's readiness descriptor %d",
			      g.notify_fd);
}

void readiness_in_child()
{
	if (!g.notify_fd)
		return;
	if ((r.pipe_write != g.notify_fd && dup2(r.pipe_write, g.notify_fd) == -1) ||
	    fcntl(g.notify_fd, F_SETFD, 0) == -1)
		diag_fatalsys("failed to give the client readiness descriptor %d",
			      g.notify_fd);
}

void readiness_after_start()
{
	++g.clients_started;
	close_fd(&r.held);
	close_fd(&r.pipe_write);
	if (r.pipe_read != -1)
		fcntl(r.pipe_read, F_SETFL, fcntl(r.pipe_read, F_GETFL) | O_NONBLOCK);
	manager_client_started(!readiness_enabled());
	readiness_check_deadline();
}

void readiness_watch(WaitSet *set)
{
	if (r.pipe_read != -1)
		waitset_watch(set, r.pipe_read, POLLIN);
	if (r.socket != -1)
		waitset_watch(set, r.socket, POLLIN);
}

bool readiness_listening()
{
	return r.pipe_read != -1 || r.socket != -1;
}

void readiness_service(const WaitSet *set)
{
	if (r.pipe_read != -1 && waitset_ready(set, r.pipe_read, POLLIN))
		read_pipe();
	if (r.socket != -1 && waitset_ready(set, r.socket, POLLIN))
		read_socket();
}

int readiness_timeout()
{
	if (!r.awaited)
		return -1;
	long long left = r.deadline - fileio_monotonic_msec();
	return left > 0 ? static_cast<int>(left < 86400000 ? left : 86400000) : 0;
}

void readiness_check_deadline()
{
	if (!r.awaited || fileio_monotonic_msec() < r.deadline)
		return;
	r.awaited = false;
	int s = readiness_wait_seconds();
	if (g.pid > 0)
		error("client (pid %d) not ready within %d second%s, supervising it on",
		      int(g.pid), s, diag_plural(s));
	else
		error("no client ready within %d second%s, supervising on", s,
		      diag_plural(s));
}

void readiness_client_ended(int status)
{
	read_reports();
	close_fd(&r.pipe_read);
	if (g.client_ready && g.pidfile_path)
		remove_ready_mark();
	bool was_ready = g.client_ready;
	g.client_ready = 0;
	if (!r.awaited || was_ready || (g.respawn && !g.terminated))
		return;
	r.awaited = false;
	char end[64] = "ended";
	if (status != -1)
		describe_end(status, end, sizeof end);
	char text[128];
	snprintf(text, sizeof text, "client (pid %d) %s before it reported ready",
		 int(g.pid), end);
	dmn_report_failure(text);
}

pid_t ready_clientpid(const char *pidfile_path)
{
	char *path = ready_path(pidfile_path);
	pid_t pid = path ? dmn_read_pidfile(path) : -1;
	free(path);
	return pid;
}

} // namespace sup
