/*
 * Sends newline-separated state messages to the socket named by NOTIFY_SOCKET, as sd_notify does.
 * manager_connect fills the one Manager object; the later calls build a text and pass it through
 * send, which drops it when no socket is open or once stopping has been announced. READY=1 goes
 * out once per start or reload: tell sets ready_told and manager_restarting clears it.
 */
#include "manager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "diag.h"
#include "fileio.h"
#include "notify.h"
#include "state.h"

namespace sup {

namespace {

struct Manager {
	int fd = -1;
	struct sockaddr_un address;
	socklen_t length = 0;
	bool ready_told = false; // READY=1 holds until RELOADING=1 or STOPPING=1
	bool stopping_told = false;
};

Manager manager;

void send(const char *text)
{
	if (manager.fd == -1 || manager.stopping_told)
		return;
	diag_debug(2, "notifying the service manager: %s", text);
	if (notify_send(manager.fd, &manager.address, manager.length, text) == -1)
		diag_debugsys(2, "failed to notify the service manager");
}

// "READY=1\n" when the manager has yet to hear it, and the status line.
void tell(bool ready, const char *state)
{
	char text[256];
	// A client that counts as ready when it starts gets READY=1 into that first message; if it
	// then reports ready as well, the second message carries the status alone.
	bool tell_ready = ready && !manager.ready_told;
	snprintf(text, sizeof text, "%sSTATUS=client (pid %d) %s, %d client%s started",
		 tell_ready ? "READY=1\n" : "", int(g.pid), state, g.clients_started,
		 diag_plural(g.clients_started));
	send(text);
	if (tell_ready)
		manager.ready_told = true;
}

} // namespace

void manager_connect()
{
	const char *text = getenv("NOTIFY_SOCKET");
	if (!text)
		return;
	bool named = notify_address(text, &manager.address, &manager.length) == 0;
	if (!named)
		error("ignoring NOTIFY_SOCKET=%s (neither a path nor an abstract name)",
		      text);
	if (named && (manager.fd = notify_open_sender(&manager.address, manager.length)) == -1)
		diag_errorsys("failed to connect to the service manager's socket %s", text);
	unsetenv("NOTIFY_SOCKET");
}

bool manager_present()
{
	return manager.fd != -1;
}

int manager_descriptor()
{
	return manager.fd;
}

void manager_client_started(bool ready)
{
	tell(ready, ready ? "running" : "started, waiting for it to be ready");
}

void manager_client_ready()
{
	tell(true, "ready");
}

void manager_restarting()
{
	if (!g.respawn) {
		manager_stopping();
		return;
	}
	// Before the first READY=1 the manager is still starting us: nothing to
	// reload yet.
	char reloading[64] = "";
	if (manager.ready_told)
		snprintf(reloading, sizeof reloading, "RELOADING=1\nMONOTONIC_USEC=%lld\n",
			 fileio_monotonic_usec());
	char text[256];
	snprintf(text, sizeof text, "%sSTATUS=restarting the client (pid %d)", reloading,
		 int(g.pid));
	send(text);
	// Lets the next ready client be announced with READY=1 again, which is what ends the reload
	// for the manager.
	manager.ready_told = false;
}

void manager_stopping()
{
	send("STOPPING=1\nSTATUS=stopping");
	// Set after the send, since send drops everything once this is true.
	manager.stopping_told = true;
}

} // namespace sup
