/*
 * Tests the notification protocol in layers: reading a datagram's assignments, turning a textual
 * address into a socket address, and then sending over real AF_UNIX datagram sockets within this
 * one process. The socket tests chain the calls as a program would: the address from
 * notify_address opens a sender, which sends to a listener or to a plain bound socket in the
 * manager's place. The kernel queues a datagram before the send returns, so a receive can follow
 * at once without waiting.
 */
#include "notify.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace sup;

namespace {

struct Parsed {
	bool valid;
	bool ready;
	const char *status; // null: no STATUS= at all
};

// Flattens the result for comparison. The parsed status has no terminator, so it is copied into a
// static string that outlives the return and is overwritten by the next call. A null status must
// come with length 0, as the copy takes that many characters from "".
Parsed parse(const std::string &datagram)
{
	NotifyMessage m;
	bool valid = notify_parse(datagram.data(), datagram.size(), &m);
	static std::string status;
	status.assign(m.status ? m.status : "", m.status_length);
	return {valid, m.ready, m.status ? status.c_str() : nullptr};
}

} // namespace

TEST(NotifyParse, ReadinessAndTheLastStatus)
{
	using namespace std::string_literals;
	// The s suffix keeps an embedded NUL in the string; a plain literal would end at it. An
	// invalid datagram must report neither readiness nor status, even if READY=1 came before the
	// NUL.
	struct Case {
		std::string datagram;
		Parsed verdict;
	} cases[] = {
		{"READY=1", {true, true, nullptr}},
		{"READY=1\n", {true, true, nullptr}},
		{"STATUS=up\nREADY=1\n", {true, true, "up"}},
		{"STATUS=one\nSTATUS=two", {true, false, "two"}},
		{"STATUS=", {true, false, ""}},
		{"STATUS=a=b c", {true, false, "a=b c"}},
		// Only READY=1 itself is readiness.
		{"READY=0", {true, false, nullptr}},
		{"READY=11", {true, false, nullptr}},
		{"READY=", {true, false, nullptr}},
		{"READY", {true, false, nullptr}},
		{" READY=1", {true, false, nullptr}},
		{"READY=1 ", {true, false, nullptr}},
		{"NOTREADY=1\nXSTATUS=x", {true, false, nullptr}},
		// Other assignments and stray lines are passed over.
		{"MAINPID=1\n\nnonsense\nREADY=1\nRELOADING=1", {true, true, nullptr}},
		{"", {true, false, nullptr}},
		{"\n\n", {true, false, nullptr}},
		{"STATUS=x\r\nREADY=1\r\n", {true, false, "x\r"}},
		// A NUL byte makes it no message at all.
		{"READY=1\0"s, {false, false, nullptr}},
		{"STATUS=a\0b\nREADY=1"s, {false, false, nullptr}},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.datagram);
		EXPECT_EQ(p.valid, c.verdict.valid) << c.datagram;
		EXPECT_EQ(p.ready, c.verdict.ready) << c.datagram;
		// STATUS= gives an empty string while no STATUS at all gives null, and the two must stay
		// apart.
		if (c.verdict.status)
			EXPECT_STREQ(p.status, c.verdict.status) << c.datagram;
		else
			EXPECT_EQ(p.status, nullptr) << c.datagram;
	}
}

TEST(NotifyParse, TheStatusPointsIntoTheDatagram)
{
	// No copy and no terminator: the length bounds the text.
	const char data[] = "STATUS=abc\nREADY=1";
	NotifyMessage m;
	ASSERT_TRUE(notify_parse(data, 10, &m)); // cut after "abc"
	EXPECT_EQ(m.status, data + 7);
	EXPECT_EQ(m.status_length, 3u);
	EXPECT_FALSE(m.ready);
}

TEST(NotifyAddress, PathsAndAbstractNames)
{
	struct sockaddr_un a;
	socklen_t n;
	ASSERT_EQ(notify_address("/run/notify", &a, &n), 0);
	EXPECT_STREQ(a.sun_path, "/run/notify");
	// 12 is the 11 characters plus the terminator. For the abstract name below, 4 is the NUL in
	// place of @ plus abc; a terminator counted there would become part of the name.
	EXPECT_EQ(n, offsetof(struct sockaddr_un, sun_path) + 12);
	ASSERT_EQ(notify_address("@abc", &a, &n), 0);
	EXPECT_EQ(std::string(a.sun_path, 4), std::string("\0abc", 4));
	EXPECT_EQ(n, offsetof(struct sockaddr_un, sun_path) + 4);
	// With the 108-byte sun_path of Linux, a path may have 107 characters beside its terminator,
	// while an abstract name fills all 108. One more of either is refused below.
	std::string longest_path = "/" + std::string(sizeof a.sun_path - 2, 'p');
	EXPECT_EQ(notify_address(longest_path.c_str(), &a, &n), 0);
	std::string longest_name = "@" + std::string(sizeof a.sun_path - 1, 'n');
	EXPECT_EQ(notify_address(longest_name.c_str(), &a, &n), 0);
	for (std::string bad : {std::string("relative"), std::string(""), std::string("@"),
				std::string("/"), longest_path + "p", longest_name + "n",
				std::string("vsock:2:1")}) {
		errno = 0;
		EXPECT_EQ(notify_address(bad.c_str(), &a, &n), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}
}

TEST(NotifyListener, KnowsTheSenderAndClosesPassedDescriptors)
{
	char name[notify_name_max];
	int listener = notify_open_listener(name);
	ASSERT_NE(listener, -1) << strerror(errno);
	ASSERT_EQ(name[0], '@');
	struct sockaddr_un a;
	socklen_t n;
	ASSERT_EQ(notify_address(name, &a, &n), 0);
	int sender = notify_open_sender(&a, n);
	ASSERT_NE(sender, -1);

	char buf[64];
	pid_t from = 0;
	errno = 0;
	EXPECT_EQ(notify_receive(listener, buf, sizeof buf, &from), -1);
	EXPECT_EQ(errno, EAGAIN);

	ASSERT_EQ(notify_send(sender, &a, n, "READY=1"), 0);
	EXPECT_EQ(notify_receive(listener, buf, sizeof buf, &from), 7);
	EXPECT_STREQ(buf, "READY=1");
	EXPECT_EQ(from, getpid());

	// A descriptor sent along is closed on arrival, not left open here.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	char data[] = "READY=1";
	struct iovec io = {data, 7};
	// CMSG_SPACE counts the padding after the descriptor; cmsg_len below takes CMSG_LEN, which
	// leaves it out.
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr h{};
	h.msg_name = &a;
	h.msg_namelen = n;
	h.msg_iov = &io;
	h.msg_iovlen = 1;
	h.msg_control = control;
	h.msg_controllen = sizeof control;
	struct cmsghdr *c = CMSG_FIRSTHDR(&h);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &p[0], sizeof(int));
	ASSERT_EQ(sendmsg(sender, &h, 0), 7);
	// The queued message keeps the pipe end alive, so this just frees the number. If
	// notify_receive left the passed descriptor open, it would take that number and dup would
	// return another.
	close(p[0]);
	EXPECT_EQ(notify_receive(listener, buf, sizeof buf, &from), 7);
	int next = dup(0);
	EXPECT_EQ(next, p[0]); // the lowest free number: nothing kept
	close(next);
	close(p[1]);

	// Too big for the buffer: dropped whole, and the next one comes.
	std::string big(100, 'x');
	// Both are queued before the first read. The 100 bytes do not fit the 64-byte buffer, and the
	// second read must return the 9 bytes of STATUS=ok, not the rest of the x's.
	ASSERT_EQ(notify_send(sender, &a, n, big.c_str()), 0);
	ASSERT_EQ(notify_send(sender, &a, n, "STATUS=ok"), 0);
	errno = 0;
	EXPECT_EQ(notify_receive(listener, buf, sizeof buf, &from), -1);
	EXPECT_EQ(errno, EMSGSIZE);
	EXPECT_EQ(notify_receive(listener, buf, sizeof buf, &from), 9);
	EXPECT_STREQ(buf, "STATUS=ok");
	close(sender);
	close(listener);
}

namespace {

// The unlink comes first because bind fails on a path that exists, even one left by a closed
// socket. path must fit sun_path with its terminator, as strcpy does not check. The caller closes
// the result.
int bound_at(const char *path)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a{};
	a.sun_family = AF_UNIX;
	strcpy(a.sun_path, path);
	unlink(path);
	if (fd == -1 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == -1)
		return -1;
	return fd;
}

std::string received(int fd)
{
	char buf[64];
	ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
	return n < 0 ? "(nothing)" : std::string(buf, size_t(n));
}

} // namespace

TEST(NotifySender, ReachesItsManagerFromElsewhereAndAfterTheManagerStartedAnew)
{
	char dir[] = "/tmp/dmntest-notify-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/notify";
	int manager = bound_at(path.c_str());
	ASSERT_NE(manager, -1) << strerror(errno);
	struct sockaddr_un a;
	socklen_t n;
	ASSERT_EQ(notify_address(path.c_str(), &a, &n), 0);
	int sender = notify_open_sender(&a, n);
	ASSERT_NE(sender, -1) << strerror(errno);

	// Connected: the path need not be reachable from here any more.
	ASSERT_EQ(rename(dir, (std::string(dir) + "-moved").c_str()), 0);
	EXPECT_EQ(notify_send(sender, &a, n, "READY=1"), 0);
	EXPECT_EQ(received(manager), "READY=1");
	ASSERT_EQ(rename((std::string(dir) + "-moved").c_str(), dir), 0);

	// The manager's socket made anew at the same path.
	close(manager);
	// Closing the old socket broke the sender's connection, so the next send can succeed only by
	// going back to the address it is given.
	manager = bound_at(path.c_str());
	ASSERT_NE(manager, -1);
	EXPECT_EQ(notify_send(sender, &a, n, "STOPPING=1"), 0);
	EXPECT_EQ(received(manager), "STOPPING=1");

	close(sender);
	close(manager);
	unlink(path.c_str());
	rmdir(dir);
}
