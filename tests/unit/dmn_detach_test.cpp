/*
 * Runs dmn_detach in forked processes and checks what each side sees afterwards. The detached
 * process gets 0 back and carries on, while the first process either exits inside the call or,
 * when given a report, returns 1 with the outcome filled in. Since the detached process has lost
 * its standard streams, it answers through a file or through the report's message. The exit delay
 * is taken from the environment, so the tests set or clear that variable before they fork.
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

TEST(Detach, TheFirstProcessExitsAndTheGrandchildCarriesOn)
{
	SafeDir dir;
	std::string report = dir / "report";
	std::string pidfile = dir / "d.pid";
	unsetenv("DAEMON_INIT_EXIT_DELAY_MSEC");
	pid_t first = fork();
	if (first == 0) {
		// Starts from a mask other than 0, so that the 0 reported later shows that the detaching
		// cleared it.
		umask(077);
		if (dmn_detach(pidfile.c_str()) != 0)
			_exit(3);
		// The grandchild: tell how it was left, then end.
		char cwd[256] = "";
		char fd0[256] = "", fd1[256] = "", fd2[256] = "";
		if (!getcwd(cwd, sizeof cwd))
			cwd[0] = '\0';
		for (auto [fd, buf] : {std::pair{0, fd0}, {1, fd1}, {2, fd2}}) {
			std::string link = "/proc/self/fd/" + std::to_string(fd);
			// readlink writes no terminator, so 255 leaves room for the one added next.
			ssize_t n = readlink(link.c_str(), buf, 255);
			buf[n > 0 ? n : 0] = '\0';
		}
		// The mask can be read only by setting it.
		mode_t mask = umask(0);
		std::string text = std::string(cwd) + " " + fd0 + " " + fd1 + " " + fd2 +
				   " " + std::to_string(mask) + " " +
				   std::to_string(getsid(0) == getpid()) + " " +
				   std::to_string(fcntl(3, F_GETFD) != -1) + " " +
				   std::to_string(getpid()) + "\n";
		// Writing aside and renaming keeps the polling parent from reading half a report.
		test::write_file(report + ".tmp", text);
		rename((report + ".tmp").c_str(), report.c_str());
		daemon_close();
		_exit(0);
	}
	int status = -1;
	waitpid(first, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The first process may end before the grandchild has written anything, so wait up to 500 * 10
	// ms = 5 seconds for the file.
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
	// Only the positive number delays the exit. Zero, a negative number and text that is no number
	// count as if the variable were unset.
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
		clock_gettime(CLOCK_MONOTONIC, &start);
		pid_t first = fork();
		if (first == 0) {
			dmn_detach(nullptr);
			_exit(0); // the grandchild ends at once
		}
		int status = -1;
		waitpid(first, &status, 0);
		clock_gettime(CLOCK_MONOTONIC, &end);
		// The nanosecond part may be negative, which the sum absorbs: from 1.9 to 2.1 is 1 - 0.8 =
		// 0.2.
		double seconds = double(end.tv_sec - start.tv_sec) +
				 double(end.tv_nsec - start.tv_nsec) / 1e9;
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
		// With a socket as descriptor 0 the call must stay in this process and keep the socket,
		// yet still close the descriptors above the standard ones.
		dup2(sv[0], 0);
		int extra = open("/dev/null", O_RDONLY);
		pid_t before = getpid();
		int rc = dmn_detach(nullptr);
		int type = 0;
		socklen_t len = sizeof type;
		bool socket_kept = getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
		bool closed = fcntl(extra, F_GETFD) == -1 && fcntl(sv[1], F_GETFD) == -1;
		// Descriptor 1 is still the test's capture file.
		printf("%d %d %d %d", rc, getpid() == before, socket_kept, closed);
	});
	EXPECT_EQ(r.out, "0 1 1 1");
}

TEST(Detach, TheFirstProcessHearsHowTheStartWent)
{
	// What the detached process does, and what the first process learns.
	struct Case {
		int (*detached)();
		int outcome;
		const char *message;
	} cases[] = {
		{[] { dmn_report_started(); dmn_report_failure("too late"); return 0; },
		 dmn_detach_started, ""},
		{[] { dmn_report_failure("no luck"); return 1; }, dmn_detach_failed, "no luck"},
		{[] { return 1; }, dmn_detach_failed, ""}, // ended without a word
		{[] { sleep(3); return 0; }, dmn_detach_unknown, ""},
	};
	unsetenv("DAEMON_INIT_EXIT_DELAY_MSEC");
	for (const Case &c : cases) {
		test::ChildResult r = test::run_child([&] {
			static DetachReport report;
			// The last argument bounds the wait, so the case that sleeps for three seconds ends as
			// unknown. The first word counts: a failure reported after a successful start changes
			// nothing.
			int rc = dmn_detach(nullptr, &report, 1);
			// The detached process must end here, or it would go on through the test code as a
			// second copy.
			if (rc == 0)
				_exit(c.detached());
			printf("%d %d %s", rc, report.outcome, report.message);
		});
		EXPECT_EQ(r.out, "1 " + std::to_string(c.outcome) + " " + c.message);
	}
}

TEST(Detach, TheReportChannelIsClosedOnExec)
{
	// The detached process holds its end above the standard descriptors,
	// and no program it runs inherits it.
	test::ChildResult r = test::run_child([] {
		static DetachReport report;
		if (dmn_detach(nullptr, &report, 5) == 0) {
			int pipes = 0;
			// A descriptor marked close-on-exec adds 1 and an unmarked one adds 100, so the
			// expected "1" means one open descriptor, and a marked one.
			for (int fd = 3; fd < 64; ++fd)
				if (fcntl(fd, F_GETFD) != -1)
					pipes += (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 100;
			// Nothing has failed here; the message merely carries the count back to the first
			// process.
			dmn_report_failure(std::to_string(pipes).c_str());
			_exit(0);
		}
		printf("%s", report.message);
	});
	EXPECT_EQ(r.out, "1");
}
