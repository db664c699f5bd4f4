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
