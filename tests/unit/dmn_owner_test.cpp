#include "dmn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"
#include "lim.h"

using namespace sup;
using test::SafeDir;

TEST(Pidfile, StopSignalsALiveOwnerAndClearsStaleFiles)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	test::PidfileHolder live(path);
	ASSERT_GT(live.pid, 0);
	EXPECT_EQ(dmn_stop(path.c_str()), 0);
	int status = live.end(0); // already on its way out
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

	// What is left now is stale: removed, and nothing was running.
	ASSERT_EQ(access(path.c_str(), F_OK), 0);
	errno = 0;
	EXPECT_EQ(dmn_stop(path.c_str()), -1);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_NE(access(path.c_str(), F_OK), 0);

	// Missing: created, removed again, ESRCH.
	errno = 0;
	EXPECT_EQ(dmn_stop(path.c_str()), -1);
	EXPECT_EQ(errno, ESRCH);
	EXPECT_NE(access(path.c_str(), F_OK), 0);
	EXPECT_EQ(dmn_is_running(path.c_str()), 0);
	EXPECT_EQ(dmn_read_pid(path.c_str()), -1);
}

// Only a lock somebody holds is a live owner; a file that cannot be opened
// or that is no regular file says so, and nothing waits for a FIFO's writer.
TEST(Pidfile, WhatCannotBeReadIsNoLiveOwner)
{
	SafeDir dir;
	std::string held = dir / "held.pid", fifo = dir / "fifo.pid";
	test::PidfileHolder live(held);
	ASSERT_GT(live.pid, 0);
	ASSERT_EQ(chmod(held.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	struct Case {
		std::string path;
		bool as_nobody;
		std::string out; // running, its errno, then dmn_stop's
	} cases[] = {
		{held, false, "1 0"},
		{held, true, std::string("-1 ") + strerror(EACCES) + " -1 " + strerror(EACCES)},
		{fifo, false, std::string("-1 ") + strerror(ENODEV) + " -1 " + strerror(ENODEV)},
	};
	for (const Case &c : cases) {
		test::ChildResult r = test::run_child([&] {
			if (c.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0))
				return;
			alarm(5); // a wait would end the child
			errno = 0;
			int running = dmn_is_running(c.path.c_str());
			printf("%d %s", running, running == -1 ? strerror(errno) : "0");
			if (running == 1)
				return; // not stopped here
			errno = 0;
			int stopped = dmn_stop(c.path.c_str());
			printf(" %d %s", stopped, strerror(errno));
		});
		EXPECT_EQ(r.out, c.out) << c.path << (c.as_nobody ? " as nobody" : "");
	}
	// Neither was taken for stale and removed.
	EXPECT_EQ(access(held.c_str(), F_OK), 0);
	EXPECT_EQ(access(fifo.c_str(), F_OK), 0);
	test::ChildResult r = test::run_child([&] {
		alarm(5);
		errno = 0;
		pid_t pid = dmn_read_pid(fifo.c_str());
		printf("%d %s", int(pid), strerror(errno));
	});
	EXPECT_EQ(r.out, std::string("-1 ") + strerror(ENODEV));
}

TEST(Pidfile, TheOwnersEndIsWaitedForThroughItsPidfd)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	errno = 0;
	EXPECT_EQ(dmn_open_owner(path.c_str()), -1); // no pidfile
	test::PidfileHolder live(path);
	ASSERT_GT(live.pid, 0);
	int owner = dmn_open_owner(path.c_str());
	ASSERT_GE(owner, 0);
	errno = 0;
	EXPECT_EQ(dmn_wait_for_end(owner, 1), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	live.end();
	EXPECT_EQ(dmn_wait_for_end(owner, 1), 0);
	close(owner);
	// What is left is stale: its pid names no owner.
	errno = 0;
	EXPECT_EQ(dmn_open_owner(path.c_str()), -1);
	EXPECT_EQ(errno, ESRCH);
}
