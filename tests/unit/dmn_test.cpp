/*
 * Tests limits, pidfiles, detaching, privileges, path checks and configuration reading together,
 * against real files and processes. A forked holder keeps a pidfile locked while the test process
 * queries or stops it. Work that changes the process itself, such as its user, descriptors or
 * locks, runs in children that hand back text or a status. Small helpers turn results and errno
 * into strings, so that tables of cases can be compared directly. Several tests need to start as
 * root.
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

std::string pidfile_path_of(const char *name)
{
	char *path = nullptr;
	// path is set only on success, so the failure returns before it is read or freed.
	if (dmn_pidfile_path(name, &path) == -1)
		return "error " + std::to_string(errno);
	std::string s = path;
	free(path);
	return s;
}

// A child process that holds path as its locked pidfile until killed.
struct Holder {
	// -1 means there is no process to end, either because the start failed or because it has been
	// reaped.
	pid_t pid = -1;

	explicit Holder(const std::string &path)
	{
		int ready[2];
		if (pipe(ready) == -1)
			return;
		pid = fork();
		if (pid == 0) {
			// The lock belongs to the process that takes it, so the child must make this call
			// itself.
			char ok = dmn_pidfile(path.c_str()) == 0 ? 'y' : 'n';
			if (write(ready[1], &ok, 1) != 1)
				_exit(2);
			// pause returns after a handled signal, and the loop keeps the lock held even then.
			for (;;)
				pause();
		}
		char ok = 'n';
		// Waits for the child's answer, so once the constructor returns with a positive pid the
		// file is locked and written. Without this, a test could query the file before the lock
		// exists.
		if (read(ready[0], &ok, 1) != 1 || ok != 'y')
			pid = -1;
		close(ready[0]);
		close(ready[1]);
	}

	// Ends the holder and returns how it ended.
	int end(int signo = SIGKILL)
	{
		int status = 0;
		// Needs a pid above 0, since kill with -1 would signal every process it may reach. A signo
		// of 0 sends nothing, which leaves just the wait for a holder that is already ending.
		kill(pid, signo);
		waitpid(pid, &status, 0);
		// Keeps the destructor from signalling a number that may by now belong to another process.
		pid = -1;
		return status;
	}

	~Holder()
	{
		if (pid > 0)
			end();
	}
};

struct Collected {
	std::vector<std::string> lines;
	std::vector<int> numbers;
};

void collect(void *obj, const char *, char *line, int lineno)
{
	// obj is the Collected that the test gave to dmn_read_config, passed through untouched.
	auto *c = static_cast<Collected *>(obj);
	c->lines.push_back(line);
	c->numbers.push_back(lineno);
}

} // namespace

TEST(Limits, PathAndOpenFiles)
{
	EXPECT_EQ(lim_path_max(), size_t(PATH_MAX) + 2);
	EXPECT_EQ(lim_open_max(), sysconf(_SC_OPEN_MAX));
}

TEST(PidfilePath, DefaultDirectoryDependsOnTheRealUser)
{
	EXPECT_EQ(pidfile_path_of("web"), "/var/run/web.pid");
	EXPECT_EQ(pidfile_path_of("/srv/web.lock"), "/srv/web.lock");
	test::ChildResult r = test::run_child([] {
		// The directory follows the real user, so the child gives up root before it asks.
		if (setuid(65534) == 0)
			printf("%s", pidfile_path_of("web").c_str());
	});
	EXPECT_EQ(r.out, "/tmp/web.pid");

	size_t limit = lim_path_max();
	// With PATH_MAX at 4096 the limit is 4098: 9 for the directory, 4084 for the name, 4 for the
	// suffix and 1 for the terminator. One more letter is refused.
	EXPECT_EQ(pidfile_path_of(std::string(limit - 14, 'n').c_str()).rfind("/var/run/", 0), 0u);
	EXPECT_EQ(pidfile_path_of(std::string(limit - 13, 'n').c_str()),
		  "error " + std::to_string(ENAMETOOLONG));
	// Nothing is added to an absolute name, so it may be limit - 1 characters long.
	std::string absolute = "/" + std::string(limit - 2, 'n');
	EXPECT_EQ(pidfile_path_of(absolute.c_str()), absolute);
	EXPECT_EQ(pidfile_path_of((absolute + "n").c_str()),
		  "error " + std::to_string(ENAMETOOLONG));
}

TEST(Pidfile, OneLiveOwnerAtATime)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	Holder first(path);
	ASSERT_GT(first.pid, 0);
	EXPECT_EQ(test::read_file(path), std::to_string(first.pid) + "\n");
	EXPECT_EQ(dmn_is_running(path.c_str()), 1);
	EXPECT_EQ(dmn_read_pid(path.c_str()), first.pid);

	test::ChildResult second = test::run_child([&] {
		errno = 0;
		int rc = dmn_pidfile(path.c_str());
		// Either error may stand for a lock held elsewhere, so the child prints just whether it
		// was one of them.
		printf("%d %d", rc, errno == EAGAIN || errno == EACCES);
	});
	EXPECT_EQ(second.out, "-1 1");
	EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Pidfile, AStaleFileIsTakenOverAndTruncated)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	{
		Holder dead(path);
		ASSERT_GT(dead.pid, 0);
		// Killed outright, the holder leaves its file behind with nobody locking it.
		dead.end(SIGKILL);
	}
	// A dead owner's file, with a pid longer than any new one.
	test::write_file(path, "1234567890123\n");
	// The number in the file plays no part: nobody holds the lock, so nothing is running.
	EXPECT_EQ(dmn_is_running(path.c_str()), 0);
	EXPECT_EQ(test::read_file(path), "1234567890123\n"); // left in place
	Holder next(path);
	ASSERT_GT(next.pid, 0);
	// A longer number stood here before; had the file not been emptied first, its last digits
	// would remain.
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
		EXPECT_EQ(r.out, std::string("-1 ") + strerror(ELOOP)) << path;
	}
	// Had the link been followed, the pid would have replaced this text.
	EXPECT_EQ(test::read_file(victim), "precious\n");
}

TEST(Pidfile, DaemonCloseRemovesOnlyTheFileItLocked)
{
	SafeDir dir;
	std::string path = dir / "own.pid";
	test::ChildResult r = test::run_child([&] {
		// Locking and closing must happen in one process, as closing acts on the file this process
		// locked.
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
		// The rename puts a different file under the same path, which is how the close can tell
		// that it is not its own.
		rename(other.c_str(), path.c_str());
		daemon_close();
		printf("%s", test::read_file(path).c_str());
	});
	EXPECT_EQ(r.out, "other\n");
}

TEST(Pidfile, StopSignalsALiveOwnerAndClearsStaleFiles)
{
	SafeDir dir;
	std::string path = dir / "web.pid";
	Holder live(path);
	ASSERT_GT(live.pid, 0);
	EXPECT_EQ(dmn_stop(path.c_str()), 0);
	// dmn_stop has already sent SIGTERM, so this only collects the status. SIGTERM ends the holder
	// before it can remove the file, which the next step relies on.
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

TEST(Detach, TheFirstProcessExitsAndTheGrandchildCarriesOn)
{
	SafeDir dir;
	std::string report = dir / "report";
	std::string pidfile = dir / "d.pid";
	unsetenv("DAEMON_INIT_EXIT_DELAY_MSEC");
	pid_t first = fork();
	if (first == 0) {
		// Any mask but 0 would do; it makes the cleared mask in the report meaningful.
		umask(077);
		// The first process leaves inside this call, so a return of 0 happens in the grandchild.
		if (dmn_detach(pidfile.c_str()) != 0)
			_exit(3);
		// The grandchild: tell how it was left, then end.
		char cwd[256] = "";
		char fd0[256] = "", fd1[256] = "", fd2[256] = "";
		if (!getcwd(cwd, sizeof cwd))
			cwd[0] = '\0';
		for (auto [fd, buf] : {std::pair{0, fd0}, {1, fd1}, {2, fd2}}) {
			std::string link = "/proc/self/fd/" + std::to_string(fd);
			ssize_t n = readlink(link.c_str(), buf, 255);
			// An unreadable link gives -1, which becomes an empty string instead of an index
			// before the buffer.
			buf[n > 0 ? n : 0] = '\0';
		}
		mode_t mask = umask(0);
		std::string text = std::string(cwd) + " " + fd0 + " " + fd1 + " " + fd2 +
				   " " + std::to_string(mask) + " " +
				   std::to_string(getsid(0) == getpid()) + " " +
				   std::to_string(fcntl(3, F_GETFD) != -1) + " " +
				   std::to_string(getpid()) + "\n";
		test::write_file(report + ".tmp", text);
		// The rename makes the report appear complete, since the parent starts reading as soon as
		// the name exists.
		rename((report + ".tmp").c_str(), report.c_str());
		daemon_close();
		_exit(0);
	}
	int status = -1;
	waitpid(first, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Gives the grandchild up to five seconds; waitpid covered the first process alone.
	for (int i = 0; i < 500 && access(report.c_str(), F_OK) != 0; ++i)
		usleep(10000);
	std::string text = test::read_file(report);
	// cwd "/", 0-2 on /dev/null, umask 0, a session leader's child (not
	// the leader), the pidfile's descriptor (3) open, another pid.
	EXPECT_EQ(text.rfind("/ /dev/null /dev/null /dev/null 0 0 1 ", 0), 0u) << text;
	EXPECT_NE(text, "");
}

TEST(Detach, TheFirstProcessWaitsWhenAsked)
{
	struct Case {
		const char *delay;
		bool waits;
	} cases[] = {{"700", true}, {"0", false}, {"-5", false}, {"abc", false}, {nullptr, false}};
	for (const Case &c : cases) {
		if (c.delay)
			setenv("DAEMON_INIT_EXIT_DELAY_MSEC", c.delay, 1);
		else
			unsetenv("DAEMON_INIT_EXIT_DELAY_MSEC");
		timespec start, end;
		// The monotonic clock is not moved by changes to the system time, which could upset the
		// comparison with 0.7.
		clock_gettime(CLOCK_MONOTONIC, &start);
		pid_t first = fork();
		if (first == 0) {
			dmn_detach(nullptr);
			_exit(0); // the grandchild ends at once
		}
		int status = -1;
		waitpid(first, &status, 0);
		clock_gettime(CLOCK_MONOTONIC, &end);
		double seconds = double(end.tv_sec - start.tv_sec) +
				 double(end.tv_nsec - start.tv_nsec) / 1e9;
		// A zero status means a normal exit with code 0, with no signal involved.
		EXPECT_EQ(status, 0);
		if (c.waits)
			EXPECT_GE(seconds, 0.7) << c.delay;
		else
			EXPECT_LT(seconds, 0.7) << (c.delay ? c.delay : "unset");
	}
	unsetenv("DAEMON_INIT_EXIT_DELAY_MSEC");
}

TEST(Detach, ASocketOnStandardInputMeansNoFork)
{
	test::ChildResult r = test::run_child([] {
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1)
			return;
		// Standard input is now a connected socket, in which case the call neither forks nor
		// replaces it.
		dup2(sv[0], 0);
		int extra = open("/dev/null", O_RDONLY);
		pid_t before = getpid();
		int rc = dmn_detach(nullptr);
		int type = 0;
		socklen_t len = sizeof type;
		bool socket_kept = getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
		// The stray file and the socket's other end both lie above 2 and must be gone.
		bool closed = fcntl(extra, F_GETFD) == -1 && fcntl(sv[1], F_GETFD) == -1;
		// Descriptor 1 is still the test's capture file.
		printf("%d %d %d %d", rc, getpid() == before, socket_kept, closed);
	});
	EXPECT_EQ(r.out, "0 1 1 1");
}

TEST(Privileges, CoreFilesAndRevocation)
{
	test::ChildResult r = test::run_child([] {
		struct rlimit before, after;
		getrlimit(RLIMIT_CORE, &before);
		int rc = dmn_prevent_core();
		getrlimit(RLIMIT_CORE, &after);
		// Compares the hard limit with its earlier value, as lowering it too would be a different
		// promise.
		printf("%d %d %d;", rc, after.rlim_cur == 0, after.rlim_max == before.rlim_max);
		// Real user nobody, effective root, as a set-user-id program runs.
		if (setregid(65534, 0) == 0 && setreuid(65534, 0) == 0) {
			// Afterwards the effective ids equal the real ones, so the borrowed root rights are
			// gone.
			rc = dmn_revoke_privileges();
			printf("%d %d %d", rc, geteuid() == 65534, getegid() == 65534);
		}
	});
	EXPECT_EQ(r.out, "0 1 1;0 1 1");
}

TEST(Privileges, BecomeUser)
{
	test::ChildResult r = test::run_child([] {
		int rc = dmn_become_user(65534, 65534, nullptr);
		// Room for four is enough here; getgroups fails with -1 when there are more.
		gid_t groups[4];
		int n = getgroups(4, groups);
		printf("%d %d %d %d %d %d", rc, int(getuid()), int(geteuid()), int(getgid()),
		       int(getegid()), n);
	});
	// The last 0 shows that no supplementary group of the starting user survives.
	EXPECT_EQ(r.out, "0 65534 65534 65534 65534 0");

	r = test::run_child([] {
		int rc = dmn_become_user(65534, 65534, "nobody");
		gid_t groups[4];
		int n = getgroups(4, groups);
		printf("%d %d %d", rc, int(getuid()), n >= 1 && groups[0] == 65534);
	});
	EXPECT_EQ(r.out, "0 65534 1");

	r = test::run_child([] {
		// Once root is given up, becoming user 0 must be reported as a failure.
		if (setuid(65534) == 0)
			printf("%d", dmn_become_user(0, 0, nullptr));
	});
	EXPECT_EQ(r.out, "-1");
}

TEST(AbsolutePath, NormalisesLexically)
{
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	std::string here = cwd;
	// The root has no parent, so /a/b/../../.. is still /. A trailing slash goes, and three dots
	// form an ordinary name.
	struct Case {
		const char *path;
		std::string result;
	} cases[] = {
		{"/a//b/./c/../d/", "/a/b/d"},
		{"/..", "/"},
		{"/.", "/"},
		{"////", "/"},
		{"/a/b/../../..", "/"},
		{"/../a", "/a"},
		{"/home/u/.daemonrc", "/home/u/.daemonrc"},
		{"/a/.../b", "/a/.../b"},
		{"/a/..b/", "/a/..b"},
		{"x", here == "/" ? "/x" : here + "/x"},
		{".", here},
	};
	for (const Case &c : cases) {
		char *p = dmn_absolute_path(c.path);
		ASSERT_NE(p, nullptr) << c.path;
		EXPECT_EQ(std::string(p), c.result) << c.path;
		free(p);
	}
	errno = 0;
	EXPECT_EQ(dmn_absolute_path(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// Fits no buffer of that limit, even before the current directory is put in front.
	std::string long_relative(lim_path_max(), 'x');
	errno = 0;
	EXPECT_EQ(dmn_absolute_path(long_relative.c_str()), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

namespace {

std::string safety(const std::string &path, size_t size = 256)
{
	// Starts empty, so a verdict without a reason still yields a valid string.
	char why[256] = "";
	errno = 0;
	int rc = dmn_path_is_safe(path.c_str(), why, size);
	if (rc == -1)
		return "error " + std::string(strerror(errno));
	return rc == 1 ? "safe" : std::string("unsafe: ") + why;
}

} // namespace

TEST(PathSafety, WritableDirectoriesAndLinks)
{
	SafeDir dir;
	ASSERT_EQ(safety(dir.path), "safe");
	std::string file = dir / "prog";
	test::write_file(file, "x", 0755);
	mkdir((dir / "g").c_str(), 0755);
	mkdir((dir / "w").c_str(), 0755);
	mkdir((dir / "gw").c_str(), 0755);
	// mkdir's mode passes through the umask, so the group and world bits are set separately.
	chmod((dir / "g").c_str(), 0775);
	chmod((dir / "w").c_str(), 01757);
	chmod((dir / "gw").c_str(), 0777);
	test::write_file(dir / "g/prog", "x", 0755);
	test::write_file(dir / "owner-writable", "x", 0600);
	symlink("/tmp", (dir / "to-tmp").c_str());
	symlink("prog", (dir / "relative").c_str());
	symlink("g/prog", (dir / "up").c_str());

	// The offending directory is named, not the path asked about: to-tmp is refused with the name
	// /tmp, and g/prog with that of g.
	struct Case {
		std::string path;
		std::string verdict;
	} cases[] = {
		{file, "safe"},
		{dir / "owner-writable", "safe"},
		{dir / "g/prog", "unsafe: " + dir.path + "/g is group-writable"},
		{dir / "w", "unsafe: " + dir.path + "/w is world-writable"},
		{dir / "gw", "unsafe: " + dir.path + "/gw is group- and world-writable"},
		{"/tmp", "unsafe: /tmp is group- and world-writable"},
		{dir / "to-tmp", "unsafe: /tmp is group- and world-writable"},
		{dir / "relative", "safe"},
		{dir / "up", "unsafe: " + dir.path + "/g is group-writable"},
		{dir / "missing", std::string("error ") + strerror(ENOENT)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(safety(c.path), c.verdict) << c.path;
	// Room for 7 characters and a terminator: the reason is cut to fit, never written past the
	// size.
	EXPECT_EQ(safety(dir / "w", 8), "unsafe: " + dir.path.substr(0, 7));
	EXPECT_EQ(dmn_path_is_safe(file.c_str(), nullptr, 0), 1);
}

TEST(PathSafety, LongLinkChainsEndInLoopErrors)
{
	SafeDir dir;
	test::write_file(dir / "target", "x", 0755);
	// link16 -> link15 -> ... -> link1 -> target: 16 links are followed.
	std::string previous = "target";
	// Each new link points at the one before, so link17 takes one step more than the 16 allowed.
	for (int i = 1; i <= 17; ++i) {
		std::string name = "link" + std::to_string(i);
		symlink(previous.c_str(), (dir / name).c_str());
		previous = name;
	}
	EXPECT_EQ(safety(dir / "link16"), "safe");
	EXPECT_EQ(safety(dir / "link17"), std::string("error ") + strerror(ELOOP));
}

TEST(ReadConfig, LogicalLines)
{
	SafeDir dir;
	std::string path = dir / "conf";
	test::write_file(path,
			 "# a comment\n"
			 "a \\\n"
			 "  b # comment\n"
			 "\n"
			 "one \\\n"
			 "   # only a comment, between continued lines\n"
			 "two\n"
			 "x=1#cut here\n"
			 "dangling \\\n");
	Collected c;
	EXPECT_EQ(dmn_read_config(path.c_str(), &c, collect), &c);
	// The comment between "one" and "two" does not break the continuation, the blank after b is
	// trimmed, and the unfinished last line is left out.
	EXPECT_EQ(c.lines, (std::vector<std::string>{"a   b", "one two", "x=1"}));
	// Numbers count physical lines, and a joined line takes its last one: "one" on 5 and "two" on
	// 7 give 7.
	EXPECT_EQ(c.numbers, (std::vector<int>{3, 7, 8}));
	EXPECT_EQ(dmn_read_config((dir / "missing").c_str(), &c, collect), nullptr);
}

TEST(ReadConfig, LongLinesArriveInPiecesAndTheLogicalLineIsBounded)
{
	SafeDir dir;
	std::string path = dir / "conf";
	test::write_file(path, std::string(8191, 'a') + "bb\n");
	Collected c;
	EXPECT_EQ(dmn_read_config(path.c_str(), &c, collect), &c);
	EXPECT_EQ(c.lines, (std::vector<std::string>{std::string(8191, 'a'), "bb"}));
	// The overlong line was split at 8191 characters, and the second piece raised the count
	// although the file has one line.
	EXPECT_EQ(c.numbers, (std::vector<int>{1, 2}));

	test::write_file(path, "first\n" + std::string(5000, 'x') + "\\\n" +
				       std::string(5000, 'y') + "\nnever\n");
	Collected d;
	// Each half fits by itself, but the joined 10000 characters do not, so the reader gives up and
	// reports null.
	EXPECT_EQ(dmn_read_config(path.c_str(), &d, collect), nullptr);
	EXPECT_EQ(d.lines, std::vector<std::string>{"first"});
}
