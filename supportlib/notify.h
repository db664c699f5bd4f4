// The service notification protocol: datagrams on a Unix socket, each a
// list of VARIABLE=value assignments one to a line ("READY=1",
// "STATUS=text").  One side is a service telling its manager how it is
// doing; the other a manager listening to its services.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace sup {

// What one datagram says, as far as a manager here listens: readiness and
// the last status text (pointing into the datagram, not terminated).
struct NotifyMessage {
	bool ready = false;             // READY=1
	const char *status = nullptr;   // STATUS=, null when it has none
	size_t status_length = 0;
};

// Parses one datagram of n bytes; false (and *message empty) when it is no
// message: one holding a NUL byte.  Lines without "=" and assignments of
// other variables are ignored.
bool notify_parse(const char *data, size_t n, NotifyMessage *message);

// The socket address that a NOTIFY_SOCKET text names: "/path" or
// "@abstract" (the "@" a NUL byte); -1 with EINVAL for anything else or a
// name that does not fit.
int notify_address(const char *text, struct sockaddr_un *address, socklen_t *length);

// A datagram socket for sending (close-on-exec), connected to address:
// the path is looked up now, so that it is reached after a chroot (and a
// change of user) too.  -1 with errno.
int notify_open_sender(const struct sockaddr_un *address, socklen_t length);
// Sends text as one datagram on the connected socket, or (when the socket
// at the address was made anew since) to the address; -1 with errno.
int notify_send(int fd, const struct sockaddr_un *address, socklen_t length,
		const char *text);

// Room for a listener's name as a NOTIFY_SOCKET text ("@" and five hex
// digits, with room to spare).
constexpr size_t notify_name_max = 16;
// A datagram socket of an abstract name of the kernel's choosing, which
// learns every sender's credentials; non-blocking, close-on-exec.  Its
// name as a NOTIFY_SOCKET text goes into name.  -1 with errno.
int notify_open_listener(char (&name)[notify_name_max]);
// Receives one datagram into data (size bytes, the last kept for a NUL)
// with its sender's pid; descriptors passed with it are closed.  Its
// length; -1 with errno (EAGAIN when nothing is waiting); EMSGSIZE for a
// datagram that did not fit, which is dropped.
ssize_t notify_receive(int fd, char *data, size_t size, pid_t *sender);

} // namespace sup
