/*
 * Checks that arriving signals are only counted and that their handlers run later, on dispatch,
 * with fault signals as the exception. The tests install a handler, raise signals in their own
 * process, and compare the counts and the shared vector of handled numbers before and after a
 * dispatch. Waiting is covered too: a signal interrupts a sleep and makes the wake-up descriptor
 * readable.
 */
#include "sigq.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "fileio.h"

using namespace sup;

namespace {

// A plain vector will do because handlers normally run from dispatch, outside signal context. The
// SIGSEGV case appends at delivery, but raise() delivers it at a known point, not in the middle of
// another append.
std::vector<int> handled;

void record(int signo)
{
	handled.push_back(signo);
}

void raise_self_again(int signo)
{
	handled.push_back(signo);
	// Only the first run raises again, so the second dispatch leaves no further delivery behind.
	if (handled.size() == 1)
		raise(signo); // blocked while this handler runs
}

void raise_lower(int signo)
{
	handled.push_back(signo);
	if (signo == SIGUSR2)
		raise(SIGUSR1);
}

// Every test starts and ends with the defaults.
class Sigq : public ::testing::Test {
protected:
	void SetUp() override { handled.clear(); }
	void TearDown() override
	{
		// Dispositions belong to the process and outlast a test, so a signal that a test gives a
		// handler has to be listed here.
		for (int signo : {SIGUSR1, SIGUSR2, SIGSEGV, SIGALRM})
			sigq_set_handler(signo, 0, SIG_DFL);
	}
};

} // namespace

TEST_F(Sigq, DeliveriesAreCountedAndCoalesced)
{
	ASSERT_EQ(sigq_set_handler(SIGUSR1, 0, record), 0);
	raise(SIGUSR1);
	raise(SIGUSR1);
	EXPECT_EQ(sigq_count(SIGUSR1), 2);
	EXPECT_TRUE(handled.empty()); // nothing runs in signal context
	sigq_dispatch_all();
	EXPECT_EQ(handled, std::vector<int>{SIGUSR1});
	EXPECT_EQ(sigq_count(SIGUSR1), 0);
	sigq_dispatch_all();
	EXPECT_EQ(handled.size(), 1u);
}

TEST_F(Sigq, FaultSignalsRunAtDelivery)
{
	ASSERT_EQ(sigq_set_handler(SIGSEGV, 0, record), 0);
	// raise() returns normally after the handler, as no faulting instruction is there to be
	// repeated.
	raise(SIGSEGV);
	EXPECT_EQ(handled, std::vector<int>{SIGSEGV});
	EXPECT_EQ(sigq_count(SIGSEGV), 0);
	sigq_dispatch_all();
	EXPECT_EQ(handled.size(), 1u);
}

TEST_F(Sigq, DispositionsAreNeverDispatched)
{
	ASSERT_EQ(sigq_set_handler(SIGUSR1, 0, SIG_IGN), 0);
	raise(SIGUSR1);
	EXPECT_EQ(sigq_count(SIGUSR1), 0);
	errno = 0;
	EXPECT_EQ(sigq_dispatch(SIGUSR1), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(sigq_dispatch(SIGUSR2), -1); // never given a handler
	// Linux signal numbers end at 64, so 65 is the first one above the range.
	for (int bad : {-1, 65}) {
		errno = 0;
		EXPECT_EQ(sigq_count(bad), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(sigq_set_handler(bad, 0, record), -1);
		EXPECT_EQ(sigq_dispatch(bad), -1);
	}
	EXPECT_EQ(sigq_set_handler(SIGKILL, 0, record), -1);
}

TEST_F(Sigq, ANewHandlerForgetsEarlierDeliveries)
{
	sigq_set_handler(SIGUSR1, 0, record);
	raise(SIGUSR1);
	sigq_set_handler(SIGUSR1, 0, record);
	EXPECT_EQ(sigq_count(SIGUSR1), 0);
	sigq_dispatch_all();
	EXPECT_TRUE(handled.empty());
}

TEST_F(Sigq, ADeliveryDuringItsOwnHandlerIsDispatchedNextTime)
{
	sigq_set_handler(SIGUSR1, 0, raise_self_again);
	raise(SIGUSR1);
	sigq_dispatch_all();
	EXPECT_EQ(handled.size(), 1u);
	EXPECT_EQ(sigq_count(SIGUSR1), 1);
	sigq_dispatch_all();
	EXPECT_EQ(handled.size(), 2u);
}

TEST_F(Sigq, ALowerSignalCountedDuringAPassWaitsForTheNext)
{
	sigq_set_handler(SIGUSR1, 0, raise_lower);
	sigq_set_handler(SIGUSR2, 0, raise_lower);
	raise(SIGUSR2);
	sigq_dispatch_all();
	// A pass goes upwards by number. Where SIGUSR1 is 10 and SIGUSR2 is 12, it has already gone by
	// 10 when the handler for 12 raises it.
	EXPECT_EQ(handled, std::vector<int>{SIGUSR2});
	sigq_dispatch_all();
	EXPECT_EQ(handled, (std::vector<int>{SIGUSR2, SIGUSR1}));
}

TEST_F(Sigq, ASignalCutsASleepShort)
{
	// Handlers go in without automatic restart, so the wait returns.
	sigq_set_handler(SIGALRM, 0, record);
	alarm(1);
	errno = 0;
	EXPECT_EQ(fileio_sleep(30, 0), -1);
	EXPECT_EQ(errno, EINTR);
	EXPECT_EQ(sigq_count(SIGALRM), 1);
}

TEST_F(Sigq, DeliveriesWakeAWaitAndKeepErrno)
{
	int fd = sigq_wakeup_fd();
	ASSERT_NE(fd, -1);
	EXPECT_EQ(sigq_wakeup_fd(), fd);
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	sigq_set_handler(SIGUSR1, 0, record);
	errno = EDOM;
	raise(SIGUSR1);
	EXPECT_EQ(errno, EDOM); // the recorder leaves the interrupted code's errno
	fd_set readable;
	FD_ZERO(&readable);
	FD_SET(fd, &readable);
	struct timeval now{0, 0};
	EXPECT_EQ(select(fd + 1, &readable, nullptr, nullptr, &now), 1);
	sigq_wakeup_drain();
	// select() overwrites the set and, on Linux, the timeout, so both are filled in again.
	FD_SET(fd, &readable);
	now = {0, 0};
	EXPECT_EQ(select(fd + 1, &readable, nullptr, nullptr, &now), 0);
	// Draining empties the descriptor but leaves the count, so the handler still runs.
	sigq_dispatch_all();
	EXPECT_EQ(handled, std::vector<int>{SIGUSR1});
}
