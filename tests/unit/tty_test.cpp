/*
 * Runs shell commands on a pseudo-terminal and compares what arrives on the user side, then checks
 * refused arguments and the release of a device. The coprocess tests open the terminal, read until
 * the child has gone, and only then close it, which also collects the exit status.
 */
#include "tty.h"

#include <cerrno>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "coproc.h"

using namespace sup;

namespace {

// Reads the user side until the child has gone (EIO once it is closed).
std::string read_terminal(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, size_t(n));
	return text;
}

} // namespace

TEST(Pty, TheChildRunsOnItsOwnTerminal)
{
	int user = -1;
	char name[64] = "";
	struct winsize size{};
	// stty prints rows before columns, so this size must come back as "33 101".
	size.ws_row = 33;
	size.ws_col = 101;
	pid_t pid = coproc_pty_open(&user, name, sizeof name, nullptr, &size,
				    "tty; stty size; echo err >&2", nullptr, nullptr,
				    nullptr, nullptr);
	ASSERT_GT(pid, 0);
	struct termios attrs;
	ASSERT_EQ(tcgetattr(user, &attrs), 0);
	EXPECT_EQ(attrs.c_lflag & ECHO, 0u); // echo off by default
	// Reading comes before the close, as closing the user side first would hang up the terminal
	// and could lose output.
	std::string out = read_terminal(user);
	int status = coproc_pty_close(pid, &user, name);
	EXPECT_EQ(user, -1);
	EXPECT_EQ(status, 0);
	// Standard output and error both reach the user side.
	EXPECT_EQ(out, std::string(name) + "\r\n33 101\r\nerr\r\n");
	EXPECT_EQ(std::string(name).rfind("/dev/pts/", 0), 0u);
}

TEST(Pty, GivenAttributesDecide)
{
	struct termios attrs;
	int probe_user, probe_process;
	char probe[64];
	// This pair serves only to obtain a complete set of attributes, of which two are then changed.
	ASSERT_EQ(tty_open_pair(&probe_user, &probe_process, probe, sizeof probe, nullptr,
				nullptr),
		  0);
	tcgetattr(probe_process, &attrs);
	close(probe_user);
	close(probe_process);
	attrs.c_lflag |= ECHO;
	// Without ONLCR a newline arrives bare, so the expected text below has no "\r", unlike in the
	// test above.
	attrs.c_oflag &= ~tcflag_t{ONLCR};
	int user = -1;
	char name[64];
	pid_t pid = coproc_pty_open(&user, name, sizeof name, &attrs, nullptr,
				    "stty -a | tr ' ' '\\n' | grep -x -e echo -e -onlcr",
				    nullptr, nullptr, nullptr, nullptr);
	ASSERT_GT(pid, 0);
	std::string out = read_terminal(user);
	coproc_pty_close(pid, &user, name);
	EXPECT_EQ(out, "-onlcr\necho\n");
}

TEST(Pty, BadArgumentsAndReleasedDevices)
{
	int user = -1;
	char name[64];
	errno = 0;
	// A name buffer of 63 bytes is refused, one less than the 64 passed elsewhere.
	EXPECT_EQ(coproc_pty_open(&user, name, 63, nullptr, nullptr, "true; true", nullptr,
				  nullptr, nullptr, nullptr),
		  -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(coproc_pty_close(0, &user, name), -1);

	int process;
	ASSERT_EQ(tty_open_pair(&user, &process, name, sizeof name, nullptr, nullptr), 0);
	ASSERT_EQ(tty_release_device(name), 0);
	struct stat st;
	// The device is examined while the pair is still open, because its entry under /dev/pts goes
	// away once the user side is closed.
	ASSERT_EQ(stat(name, &st), 0);
	// Back to root, and readable and writable by root alone.
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_gid, 0u);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	close(user);
	close(process);
	errno = 0;
	EXPECT_EQ(tty_release_device(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}
