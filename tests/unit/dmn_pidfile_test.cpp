/*
 * Covers the life of a pidfile: choosing its path, locking it, asking about its owner, taking over
 * a stale one and removing it at the end. A live owner is a process that holds the lock, whatever
 * number the file contains. A separate holder process therefore plays the owner while the test
 * asks, and direct calls to dmn_pidfile run in children, so that their locks end with them.
 */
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

namespace {

// Returns the path, or "error" and the errno value. The path is allocated for the caller, so it is
// copied and freed here.
std::string pidfile_path_of(const char *name)
{
	char *path = nullptr;
	if (dmn_pidfile_path(name, &path) == -1)
		return "error " + std::to_string(errno);
	std::string s = path;
	free(path);
	return s;
}

} // namespace

TEST(PidfilePath, DefaultDirectoryDependsOnTheRealUser)
{
	EXPECT_EQ(pidfile_path_of("web"), "/var/run/web.pid");
	EXPECT_EQ(pidfile_path_of("/srv/web.lock"), "/srv/web.lock");
	test::ChildResult r = test::run_child([] {
		// Changing the user needs root; without it nothing is printed and the comparison below
		// fails.
		if (setuid(65534) == 0)
			printf("%s", pidfile_path_of("web").c_str());
	});
	EXPECT_EQ(r.out, "/tmp/web.pid");

	size_t limit = lim_path_max();
	// "/var/run/" takes 9 characters, ".pid" 4 and the terminator 1, so a name of limit - 14 just
	// fits and one more is too long.
	EXPECT_EQ(pidfile_path_of(std::string(limit - 14, 'n').c_str()).rfind("/var/run/", 0), 0u);
	EXPECT_EQ(pidfile_path_of(std::string(limit - 13, 'n').c_str()),
		  "error " + std::to_string(ENAMETOOLONG));
	// An absolute name gets no suffix: the slash, limit - 2 letters and the terminator fill the
	// limit exactly.
	std::string absolute = "/" + std::string(limit - 2, 'n');
	EXPECT_EQ(pidfile_path_of(absolute.c_str()), absolute);
	EXPECT_EQ(pidfile_path_of((absolute + "n").c_str()),
		  "error " + std::to_string(ENAMETOOLONG));
}

TEST(Pidfile, OneLiveOwnerAtATime)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	test::PidfileHolder first(path);
	ASSERT_GT(first.pid, 0);
	EXPECT_EQ(test::read_file(path), std::to_string(first.pid) + "\n");
	EXPECT_EQ(dmn_is_running(path.c_str()), 1);
	EXPECT_EQ(dmn_read_pid(path.c_str()), first.pid);

	test::ChildResult second = test::run_child([&] {
		errno = 0;
		int rc = dmn_pidfile(path.c_str());
		// POSIX lets a refused lock report either of these errors.
		printf("%d %d", rc, errno == EAGAIN || errno == EACCES);
	});
	EXPECT_EQ(second.out, "-1 1");
	// The queries made in this process must not have closed its standard input.
	EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Pidfile, AStaleFileIsTakenOverAndTruncated)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	{
		test::PidfileHolder dead(path);
		ASSERT_GT(dead.pid, 0);
		// SIGKILL gives the owner no chance to remove its file.
		dead.end(SIGKILL);
	}
	// A dead owner's file, with a pid longer than any new one.
	test::write_file(path, "1234567890123\n");
	EXPECT_EQ(dmn_is_running(path.c_str()), 0);
	EXPECT_EQ(test::read_file(path), "1234567890123\n"); // left in place
	test::PidfileHolder next(path);
	ASSERT_GT(next.pid, 0);
	// The new pid is shorter than the 13 digits before it, so without truncation old digits would
	// follow it.
	EXPECT_EQ(test::read_file(path), std::to_string(next.pid) + "\n");
}

TEST(Pidfile, NeverFollowsALinkOrWritesANonRegularFile)
{
	SafeDir dir;
	std::string victim = dir / "victim";
	test::write_file(victim, "precious\n");
	std::string link = dir / "link.pid";
	ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
	std::string fifo = dir / "fifo.pid";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	for (const std::string &path : {link, fifo}) {
		test::ChildResult r = test::run_child([&] {
			errno = 0;
			int rc = dmn_pidfile(path.c_str());
			printf("%d %s", rc, strerror(errno));
		});
		// A FIFO is refused with the same error as a link, so callers see one code for both.
		EXPECT_EQ(r.out, std::string("-1 ") + strerror(ELOOP)) << path;
	}
	EXPECT_EQ(test::read_file(victim), "precious\n");
}

TEST(Pidfile, DaemonCloseRemovesOnlyTheFileItLocked)
{
	SafeDir dir;
	std::string path = dir / "own.pid";
	test::ChildResult r = test::run_child([&] {
		if (dmn_pidfile(path.c_str()) == 0 && daemon_close() == 0)
			printf("%s", access(path.c_str(), F_OK) == 0 ? "kept" : "removed");
	});
	EXPECT_EQ(r.out, "removed");

	r = test::run_child([&] {
		if (dmn_pidfile(path.c_str()) != 0)
			return;
		// Somebody replaces the file after it was locked.
		std::string other = path + ".new";
		test::write_file(other, "other\n");
		// The path now names another file than the locked one, so closing must leave it alone.
		rename(other.c_str(), path.c_str());
		daemon_close();
		printf("%s", test::read_file(path).c_str());
	});
	EXPECT_EQ(r.out, "other\n");
}
