/*
 * Speaks both ends of the notification protocol. A sender gets its address from notify_address,
 * connects with notify_open_sender and keeps the address, which notify_send needs again when the
 * peer is gone. A listener gets a socket and its name from notify_open_listener, then takes
 * datagrams with notify_receive, whose bytes notify_parse can read. No state is shared but the
 * descriptor, and errno survives the close on a failed open.
 */
#include "notify.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diag.h"

namespace sup {

namespace {

// Whether the line of n bytes assigns value to variable: "VARIABLE=".
const char *value_of(const char *line, size_t n, const char *variable)
{
	size_t len = strlen(variable);
	// n must exceed the name's length for line[len] to lie within the line; "READY=" gives an
	// empty value, not null.
	if (n <= len || memcmp(line, variable, len) != 0 || line[len] != '=')
		return nullptr;
	return line + len + 1;
}

// The kernel has already opened passed descriptors in this process, so ones left alone would leak.
void close_passed_descriptors(struct msghdr *header)
{
	for (struct cmsghdr *c = CMSG_FIRSTHDR(header); c; c = CMSG_NXTHDR(header, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// cmsg_len includes the header: with 4-byte ints, 12 bytes beyond it are 3 descriptors.
		size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; ++i) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
			close(fd);
		}
	}
}

pid_t sender_of(struct msghdr *header)
{
	for (struct cmsghdr *c = CMSG_FIRSTHDR(header); c; c = CMSG_NXTHDR(header, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
		    c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
			struct ucred cred;
			memcpy(&cred, CMSG_DATA(c), sizeof cred);
			return cred.pid;
		}
	}
	return 0;
}

// Binds fd to a free abstract name of the kernel's choosing and writes
// that name as a NOTIFY_SOCKET text.
int bind_to_a_free_name(int fd, char (&name)[notify_name_max])
{
	int on = 1;
	// Set before bind, so that no datagram reaches the name without credentials.
	if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == -1)
		return -1;
	struct sockaddr_un address{};
	address.sun_family = AF_UNIX;
	socklen_t length = sizeof(sa_family_t);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) == -1)
		return -1;
	length = sizeof address;
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == -1)
		return -1;
	// n includes the leading NUL, and nothing terminates the name: with five digits n is 6, and
	// the terminator goes to name[6].
	size_t n = length - offsetof(struct sockaddr_un, sun_path);
	if (n < 2 || n >= notify_name_max || address.sun_path[0] != '\0')
		return diag_fail(EINVAL);
	name[0] = '@';
	memcpy(name + 1, address.sun_path + 1, n - 1);
	name[n] = '\0';
	return 0;
}

} // namespace

bool notify_parse(const char *data, size_t n, NotifyMessage *message)
{
	*message = NotifyMessage{};
	if (memchr(data, '\0', n))
		return false;
	NotifyMessage m;
	for (const char *line = data, *end = data + n; line < end;) {
		const char *nl = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
		size_t len = size_t((nl ? nl : end) - line);
		if (const char *v = value_of(line, len, "READY")) {
			if (size_t(line + len - v) == 1 && *v == '1')
				m.ready = true;
		} else if (const char *s = value_of(line, len, "STATUS")) {
			// A later STATUS replaces an earlier one, while a later READY=0 does not clear ready.
			m.status = s;
			m.status_length = size_t(line + len - s);
		}
		line += len + 1;
	}
	*message = m;
	return true;
}

int notify_address(const char *text, struct sockaddr_un *address, socklen_t *length)
{
	if (!text || (text[0] != '/' && text[0] != '@'))
		return diag_fail(EINVAL);
	size_t n = strlen(text);
	// A path needs a byte for its NUL, an abstract name none: of 108 bytes, a path may fill 107.
	if (n < 2 || n > sizeof address->sun_path - (text[0] == '/'))
		return diag_fail(EINVAL);
	memset(address, 0, sizeof *address);
	address->sun_family = AF_UNIX;
	memcpy(address->sun_path, text, n);
	if (text[0] == '@')
		address->sun_path[0] = '\0';
	// An abstract name is as long as given, not padded with NULs.
	*length = socklen_t(offsetof(struct sockaddr_un, sun_path) + n +
			    (text[0] == '/'));
	return 0;
}

int notify_open_sender(const struct sockaddr_un *address, socklen_t length)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1)
		return -1;
	if (connect(fd, reinterpret_cast<const struct sockaddr *>(address), length) == -1) {
		int err = errno;
		close(fd);
		return diag_fail(err);
	}
	return fd;
}

int notify_send(int fd, const struct sockaddr_un *address, socklen_t length,
		const char *text)
{
	ssize_t n;
	do
		n = send(fd, text, strlen(text), MSG_NOSIGNAL);
	while (n == -1 && errno == EINTR);
	// Linux drops a dead peer at the first refusal, so later sends fail with ENOTCONN; both errors
	// go on to sendto.
	if (n != -1 || (errno != ECONNREFUSED && errno != ENOTCONN))
		return n == -1 ? -1 : 0;
	// The socket we connected to is gone; a new one may be at the address
	// (a manager that started itself anew).
	do
		n = sendto(fd, text, strlen(text), MSG_NOSIGNAL,
			   reinterpret_cast<const struct sockaddr *>(address), length);
	while (n == -1 && errno == EINTR);
	return n == -1 ? -1 : 0;
}

int notify_open_listener(char (&name)[notify_name_max])
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1)
		return -1;
	if (bind_to_a_free_name(fd, name) == -1) {
		int err = errno;
		close(fd);
		return diag_fail(err);
	}
	return fd;
}

ssize_t notify_receive(int fd, char *data, size_t size, pid_t *sender)
{
	if (size < 1)
		return diag_fail(EINVAL);
	struct iovec io = {data, size - 1};
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) +
					     CMSG_SPACE(sizeof(int) * 16)];
	struct msghdr header{};
	header.msg_iov = &io;
	header.msg_iovlen = 1;
	header.msg_control = control;
	header.msg_controllen = sizeof control;
	ssize_t n;
	// MSG_TRUNC makes n the full length of a datagram cut short: with size 100, 150 bytes give
	// 150, more than the 99 that fit.
	do
		n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
	while (n == -1 && errno == EINTR);
	if (n == -1)
		return -1;
	// Comes before the size check, so that a refused datagram leaves no descriptor open.
	close_passed_descriptors(&header);
	*sender = sender_of(&header);
	if (size_t(n) > size - 1 || (header.msg_flags & MSG_CTRUNC))
		return diag_fail(EMSGSIZE);
	data[n] = '\0';
	return n;
}

} // namespace sup
