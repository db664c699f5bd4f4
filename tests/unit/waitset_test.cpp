#include "waitset.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>

#include "sigq.h"

using namespace sup;

namespace {

void ignore_signal(int) {}

// A pipe closed again at the end of the test.
struct Pipe {
	int fds[2] = {-1, -1};
	Pipe() { EXPECT_EQ(pipe(fds), 0); }
	~Pipe()
	{
		close(fds[0]);
		close(fds[1]);
	}
	int read_end() const { return fds[0]; }
	int write_end() const { return fds[1]; }
};

} // namespace

TEST(Waitset, ReadinessIsJudgedAsSelectWouldMarkIt)
{
	// What poll() reported for a descriptor, what the caller asks about,
	// and whether select() would have marked it so.
	struct Case {
		short revents, asked;
		bool ready;
	} cases[] = {
		{POLLIN, POLLIN, true},
		{POLLOUT, POLLOUT, true},
		{POLLIN, POLLOUT, false},
		{POLLOUT, POLLIN, false},
		{0, POLLIN, false},
		{POLLHUP, POLLIN, true}, // a hang-up reads as end of file
		{POLLHUP, POLLOUT, false},
		{POLLERR, POLLIN, true}, // an error is both readable and writable
		{POLLERR, POLLOUT, true},
		{POLLNVAL, POLLIN, true},
		{POLLNVAL, POLLOUT, true},
		{POLLIN | POLLHUP, POLLOUT, false},
	};
	for (const Case &c : cases) {
		WaitSet set{};
		ASSERT_EQ(waitset_watch(&set, 5, POLLIN | POLLOUT), 0);
		set.fds[0].revents = c.revents;
		EXPECT_EQ(waitset_ready(&set, 5, c.asked), c.ready)
			<< "revents " << c.revents << ", asked " << c.asked;
		EXPECT_FALSE(waitset_ready(&set, 6, c.asked)) << "a descriptor not watched";
	}
}

TEST(Waitset, WatchingMergesEventsAndRefusesBadDescriptorsAndAFullSet)
{
	WaitSet set{};
	waitset_clear(&set);
	ASSERT_NE(set.wakeup, -1);
	ASSERT_EQ(set.n, 1u); // the signal wake-up is always in it
	EXPECT_EQ(set.fds[0].fd, set.wakeup);
	EXPECT_EQ(waitset_watch(&set, 100, POLLIN), 0);
	EXPECT_EQ(waitset_watch(&set, 100, POLLOUT), 0);
	ASSERT_EQ(set.n, 2u);
	EXPECT_EQ(set.fds[1].events, POLLIN | POLLOUT);
	errno = 0;
	EXPECT_EQ(waitset_watch(&set, -1, POLLIN), -1);
	EXPECT_EQ(errno, EINVAL);
	for (int fd = 101; set.n < waitset_max; ++fd)
		ASSERT_EQ(waitset_watch(&set, fd, POLLIN), 0);
	errno = 0;
	EXPECT_EQ(waitset_watch(&set, 200, POLLIN), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(waitset_watch(&set, 100, POLLPRI), 0); // one watched already
	waitset_clear(&set);
	EXPECT_EQ(set.n, 1u);
}

TEST(Waitset, AWaitEndsForReadyDescriptorsTimeAndCountedSignals)
{
	Pipe data;
	WaitSet set{};
	waitset_clear(&set);
	ASSERT_EQ(waitset_watch(&set, data.read_end(), POLLIN), 0);
	EXPECT_EQ(waitset_wait(&set, 0), 0); // nothing yet: the time runs out

	ASSERT_EQ(write(data.write_end(), "x", 1), 1);
	EXPECT_EQ(waitset_wait(&set, -1), 1);
	EXPECT_TRUE(waitset_ready(&set, data.read_end(), POLLIN));
	EXPECT_FALSE(waitset_ready(&set, set.wakeup, POLLIN));
	char c;
	ASSERT_EQ(read(data.read_end(), &c, 1), 1);

	// A signal counted before the wait ends it at once, and the wake-up
	// is emptied: the next wait sees nothing.
	ASSERT_EQ(sigq_set_handler(SIGUSR1, 0, ignore_signal), 0);
	raise(SIGUSR1);
	EXPECT_EQ(waitset_wait(&set, -1), 1);
	EXPECT_TRUE(waitset_ready(&set, set.wakeup, POLLIN));
	EXPECT_FALSE(waitset_ready(&set, data.read_end(), POLLIN));
	EXPECT_EQ(waitset_wait(&set, 0), 0);
	sigq_dispatch_all();
	sigq_set_handler(SIGUSR1, 0, SIG_DFL);
}
