/*
 * Checks how output destinations are chosen, filtered and opened, for syslog specs as well as
 * plain paths. The option handlers and the opener leave their results in the global g, so the
 * tests that use it reset it before and after. Otherwise pointers to freed or stack memory would
 * reach the next test.
 */
#include "destinations.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

#include "state.h"

using namespace sup;

// A code is facility times eight plus priority: daemon.err is 3 * 8 + 3 = 27, local0.info is 16 *
// 8 + 6 = 134. Zero stands for a path, and kern.emerg comes to zero as well.
TEST(StoreSyslog, CodeForSyslogSpecsZeroForPaths)
{
	struct Case {
		const char *spec;
		int code;
	} cases[] = {
		{"daemon.err", 27},      {"local0.info", 134}, {"daemon.warn", 0},
		{"daemon", 0},           {"kern.emerg", 0},    {"/var/log/app.log", 0},
		{"user.debug", 15},
	};
	for (const Case &c : cases) {
		char *text = nullptr;
		int code = -1;
		char spec[64];
		snprintf(spec, sizeof spec, "%s", c.spec);
		store_syslog(spec, &text, &code);
		// Compares addresses: text must point into the caller's buffer, not at a copy.
		EXPECT_EQ(text, spec);
		EXPECT_EQ(code, c.code) << c.spec;
	}
}

TEST(OutputOptions, LastOneWins)
{
	g = SupervisorState{};
	char file[] = "/tmp/out.log", err[] = "local0.err";
	handle_output_option(file);
	handle_stderr_option(err);
	EXPECT_STREQ(g.stdout, "/tmp/out.log");
	EXPECT_EQ(g.stdout_syslog, 0);
	EXPECT_STREQ(g.stderr, "local0.err");
	EXPECT_EQ(g.stderr_syslog, 131);
	// A later option does not free the copies it replaces, so they are remembered here and freed
	// below.
	char *replaced[] = {g.stdout, g.stderr};
	handle_output_option(file);
	EXPECT_STREQ(g.stderr, "/tmp/out.log");
	EXPECT_EQ(g.stderr_syslog, 0);
	EXPECT_EQ(g.stdout, g.stderr); // one expanded copy for both
	for (char *copy : replaced)
		free(copy);
	free(g.stdout);
	g = SupervisorState{};
}

TEST(PrefixPidFilter, PrefixesTheWritersPid)
{
	char *result = nullptr;
	const char text[] = "daemon: debug: x\nnot this";
	// The 17 characters end with the first newline, so the words after it must stay out of the
	// result.
	int n = prefix_pid_filter(&result, text, 17);
	std::string expected = "[pid " + std::to_string(getpid()) + "] daemon: debug: x\n";
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(std::string(result), expected);
	EXPECT_EQ(n, int(expected.size()));
	free(result);
}

TEST(ClientOutputFiles, AreTheSupervisorsAlone)
{
	g = SupervisorState{};
	char path[] = "/tmp/client-out-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_NE(fd, -1);
	close(fd);
	g.stdout = g.stderr = path;
	open_client_output_files();
	ASSERT_NE(g.client_outfd, -1);
	ASSERT_NE(g.client_errfd, -1);
	EXPECT_NE(g.client_outfd, g.client_errfd); // opened twice, independent
	EXPECT_TRUE(fcntl(g.client_outfd, F_GETFD) & FD_CLOEXEC);
	EXPECT_TRUE(fcntl(g.client_errfd, F_GETFD) & FD_CLOEXEC);
	EXPECT_TRUE(fcntl(g.client_outfd, F_GETFL) & O_APPEND);
	rotate_close(g.stdout_rotation);
	rotate_close(g.stderr_rotation);
	unlink(path);
	g = SupervisorState{};
}
