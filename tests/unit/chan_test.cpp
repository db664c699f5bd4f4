/*
 * Drives the message channels by opening one of each kind, sending text through it, destroying it
 * and then looking at what arrived. File channels are checked in a temporary directory, descriptor
 * channels through a pipe, and filters on top of a recording sink. The syslog tests mostly check
 * names and codes, which need no log daemon; the one that really logs runs only when its fixture
 * announces itself in the environment.
 */
#include "chan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "capture.h"

using namespace sup;

namespace {

std::string temp_dir()
{
	char dir[] = "/tmp/chan-XXXXXX";
	return mkdtemp(dir);
}

// Stores a malloc'ed, NUL-terminated upper-case copy through result and returns its length without
// the NUL: 10 for "hello you\n".
int upper_filter(char **result, const char *text, size_t length)
{
	*result = static_cast<char *>(malloc(length + 1));
	for (size_t i = 0; i < length; ++i)
		(*result)[i] = static_cast<char>(toupper(text[i]));
	(*result)[length] = '\0';
	return static_cast<int>(length);
}

// A negative return means the message is to be dropped; result is left unset.
int drop_filter(char **, const char *, size_t)
{
	return -1;
}

} // namespace

TEST(ChanSyslog, ParsesFacilityDotPriority)
{
	// Facility codes are multiples of 8, which leaves the low three bits to the priority: daemon
	// is 3 * 8 = 24, local7 is 23 * 8 = 184.
	struct Case {
		const char *spec;
		int facility;
		int priority;
	} cases[] = {
		{"daemon.err", 24, 3},
		{"local7.debug", 184, 7},
		{"kern.emerg", 0, 0},
		{"auth.warning", 32, 4},
	};
	for (const Case &c : cases) {
		// -2 is neither a valid code nor the -1 of a failure, so an output that was not written
		// shows up.
		int f = -2, p = -2;
		EXPECT_EQ(chan_syslog_parse(c.spec, &f, &p), 0) << c.spec;
		EXPECT_EQ(f, c.facility) << c.spec;
		EXPECT_EQ(p, c.priority) << c.spec;
	}
	EXPECT_EQ(chan_syslog_parse("user.info", nullptr, nullptr), 0);
}

TEST(ChanSyslog, RejectsAnythingElse)
{
	// Begins with a valid spec, so a parser that compared only a prefix or cut the text short
	// would wrongly accept it.
	std::string long_spec = "daemon.err" + std::string(1000, 'x');
	const char *specs[] = {"daemon",      "daemon.",     ".err",
			       "Daemon.err",  "daemon.warn", "authpriv.err",
			       "daemon.error", "",           long_spec.c_str(),
			       nullptr};
	for (const char *spec : specs) {
		int f = -2;
		errno = 0;
		EXPECT_EQ(chan_syslog_parse(spec, &f, nullptr), -1)
			<< (spec ? spec : "(null)");
		EXPECT_EQ(errno, EINVAL);
		// A refused spec must leave the caller's variable as it was.
		EXPECT_EQ(f, -2);
	}
}

TEST(ChanSyslog, NamesOfCodes)
{
	// The name lookups take a combined code and ignore the other half: 30 is 24 + 6 (daemon,
	// info), 27 is 24 + 3 (daemon, err). 80 is facility number 10, which has no name here.
	EXPECT_STREQ(chan_syslog_facility_name(30), "daemon");
	EXPECT_STREQ(chan_syslog_priority_name(30), "info");
	EXPECT_STREQ(chan_syslog_facility_name(27), "daemon");
	EXPECT_STREQ(chan_syslog_priority_name(27), "err");
	EXPECT_EQ(chan_syslog_facility_name(80), nullptr);
	EXPECT_EQ(chan_syslog_facility("daemon"), 24);
	EXPECT_EQ(chan_syslog_facility("DAEMON"), -1);
	EXPECT_EQ(chan_syslog_priority("debug"), 7);
	EXPECT_EQ(chan_syslog_priority("panic"), -1);
}

TEST(ChanFile, RecordsAreTimestampedAndAppended)
{
	std::string dir = temp_dir();
	std::string path = dir + "/log";
	// Under this mask the new log must come out as 0640, checked below. The old mask returns at
	// once so that nothing else is created under it.
	mode_t old = umask(027);
	MessageChannel *ch = chan_file_open(path.c_str());
	umask(old);
	ASSERT_NE(ch, nullptr);
	// The state of a file channel starts with its descriptor; the test relies on that layout to
	// reach it.
	int fd = *static_cast<int *>(ch->state);
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	chan_printf(ch, "first %d\n", 1);
	chan_printf(ch, "100%% sure\n");
	chan_destroy(ch);
	std::string text = test::read_file(path);
	std::regex record(R"(\d{8} \d\d:\d\d:\d\d first 1\n\d{8} \d\d:\d\d:\d\d 100% sure\n)");
	EXPECT_TRUE(std::regex_match(text, record)) << text;
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	unlink(path.c_str());
	rmdir(dir.c_str());
}

TEST(ChanFile, ARecordNeverExceedsTheBuffer)
{
	std::string dir = temp_dir();
	std::string path = dir + "/log";
	MessageChannel *ch = chan_file_open(path.c_str());
	ASSERT_NE(ch, nullptr);
	std::string message(chan_message_max, 'm');
	// A first letter unlike the rest shows whether the text after the stamp starts at the right
	// place.
	message[0] = 'A';
	// Calls write directly, because chan_printf would already cut the message to one character
	// less than the buffer.
	ch->write(ch->state, message.data(), message.size());
	chan_destroy(ch);
	std::string text = test::read_file(path);
	ASSERT_EQ(text.size(), chan_message_max);
	// Only the length of this sample counts: the stamp takes 18 characters, so the last 18 of the
	// message are lost.
	size_t stamp = strlen("20261222 14:41:53 ");
	EXPECT_EQ(text.substr(stamp), message.substr(0, chan_message_max - stamp));
	unlink(path.c_str());
	rmdir(dir.c_str());
}

TEST(ChanFile, OpenFailures)
{
	errno = 0;
	EXPECT_EQ(chan_file_open(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(chan_file_open("/nonexistent-dir/log"), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

TEST(ChanFd, PrintfTruncatesAtTheBuffer)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	MessageChannel *ch = chan_fd_open(fds[1]);
	std::string big(10000, 'x');
	chan_printf(ch, "%s", big.c_str());
	chan_destroy(ch); // does not close the descriptor
	EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
	// The read loop below ends only when no write end is open, and chan_destroy has left this one
	// open.
	close(fds[1]);
	std::string got;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		got.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	// One less than the buffer, since formatting needs room for the NUL.
	EXPECT_EQ(got, std::string(chan_message_max - 1, 'x'));
	chan_printf(nullptr, "ignored");
	chan_destroy(nullptr);
}

TEST(ChanFilter, RewritesDropsAndOwnsTheChain)
{
	test::Sink sink;
	MessageChannel *ch = chan_filter_open(upper_filter, test::sink_channel(&sink));
	ASSERT_NE(ch, nullptr);
	chan_printf(ch, "hello %s\n", "you");
	EXPECT_EQ(sink.text, "HELLO YOU\n");
	chan_destroy(ch);
	// Destroying the filter also destroyed the channel under it, exactly once.
	EXPECT_EQ(sink.releases, 1);

	test::Sink dropped;
	ch = chan_filter_open(drop_filter, test::sink_channel(&dropped));
	chan_printf(ch, "gone");
	EXPECT_EQ(dropped.writes, 0);
	chan_destroy(ch);

	errno = 0;
	EXPECT_EQ(chan_filter_open(nullptr, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	test::Sink unused;
	MessageChannel *underlying = test::sink_channel(&unused);
	EXPECT_EQ(chan_filter_open(nullptr, underlying), nullptr);
	// A failed open does not take over the underlying channel, so the caller still has to destroy
	// it.
	chan_destroy(underlying);
}

TEST(ChanSyslog, OpenRefusesFacilityMinusOne)
{
	errno = 0;
	EXPECT_EQ(chan_syslog_open("test", 0, -1, 3), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

// Run by the black-box suite inside its syslog fixture, which checks what
// arrived; skipped elsewhere.
TEST(ChanSyslogLive, ReplacingAChannelKeepsTheNewIdent)
{
	if (!getenv("DAEMON_TEST_SYSLOG"))
		GTEST_SKIP() << "needs the syslog fixture";
	// Two syslog channels are open at once. The process has a single syslog ident, so destroying
	// the first must not disturb the one the second set.
	MessageChannel *first = chan_syslog_open("first", 0, 24, 3);
	MessageChannel *second = chan_syslog_open("second", 0, 128, 6);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	chan_destroy(first);
	// After formatting, the text is "100% done %s %n"; it must reach syslog as data, since a
	// second round of formatting would look for arguments that do not exist.
	chan_printf(second, "100%% done %s %%n\n", "%s");
	chan_destroy(second);
	MessageChannel *third = chan_syslog_open("third", 0, 24, 7);
	chan_printf(third, "after the last one closed\n");
	chan_destroy(third);
}
