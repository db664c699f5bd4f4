/*
 * Exercises the sleep, descriptor flag and file lock helpers against real descriptors, including
 * their errno on failure. The lock test needs a second process to hold the lock.
 */
#include "fileio.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <gtest/gtest.h>

using namespace sup;

TEST(FileioSleep, ReturnsAtOnceOrRefusesNegativeTimes)
{
	EXPECT_EQ(fileio_sleep(0, 0), 0);
	for (auto [s, us] : {std::pair{-1L, 0L}, {0L, -1L}}) {
		errno = 0;
		EXPECT_EQ(fileio_sleep(s, us), -1);
		EXPECT_EQ(errno, EINVAL);
	}
}

TEST(FileioFlags, AddsBitsAndFailsOnAClosedDescriptor)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	// Pipe descriptors start without close-on-exec, so the bit seen afterwards must come from the
	// call under test.
	EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_EQ(fileio_set_fd_flags(fds[0], FD_CLOEXEC), 0);
	EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
	close(fds[0]);
	close(fds[1]);
	errno = 0;
	EXPECT_EQ(fileio_set_fd_flags(fds[0], FD_CLOEXEC), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(FileioLock, AWriteLockHeldElsewhereRefusesOthers)
{
	char path[] = "/tmp/lock-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_NE(fd, -1);
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t holder = fork();
	// Record locks belong to a process, and one process never conflicts with itself, so a child
	// has to hold this one.
	if (holder == 0) {
		int own = open(path, O_RDWR);
		fileio_lock(own, F_SETLK, F_WRLCK, SEEK_SET, 0, 0);
		// The byte tells the parent that the lock attempt is over; without it the parent could try
		// first and succeed.
		if (write(ready[1], "x", 1) != 1)
			_exit(2);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	errno = 0;
	EXPECT_EQ(fileio_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0), -1);
	// POSIX allows either error for a conflicting lock.
	EXPECT_TRUE(errno == EACCES || errno == EAGAIN) << errno;
	EXPECT_EQ(fileio_lock(fd, F_SETLK, F_RDLCK, SEEK_SET, 0, 0), -1);
	kill(holder, SIGKILL);
	// Waiting ensures the child has ended, and its lock with it, before the parent tries again.
	waitpid(holder, nullptr, 0);
	EXPECT_EQ(fileio_lock(fd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0), 0);
	close(fd);
	close(ready[0]);
	close(ready[1]);
	unlink(path);
}
