/*
 * Checks how the supervisor's option handlers depend on the parsing pass, which is described by
 * done flags in the global state g. Each test parses its words in a child process, so that a fatal
 * exit or a change to g stays out of the test process, and then judges the exit status and stderr.
 */
#include "options.h"

#include <filesystem>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"
#include "ident.h"
#include "state.h"

using namespace sup;

namespace {

// Parses words with the supervisor's table in a child, in the pass the
// done flags describe.
test::ChildResult parse_in_pass(std::vector<std::string> words, int done_options,
				int done_config)
{
	return test::run_child([&] {
		g = SupervisorState{};
		g.done_options = g.done_chroot = g.done_user = done_options;
		g.done_config = done_config;
		ident_set_name("daemon");
		ident_set_options(&supervisor_options);
		ident_set_debug_level(2);
		words.insert(words.begin(), "daemon");
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		// 0 rather than 1 makes glibc's getopt_long start afresh, dropping state from an earlier
		// parse.
		optind = 0;
		ident_parse_options(int(words.size()), argv.data());
	});
}

} // namespace

TEST(Options, NameChrootAndUserAreMisplacedInConfigurationFiles)
{
	for (const char *option : {"name", "chroot", "user"}) {
		std::string arg = std::string("--") + option + "=$X";
		test::ChildResult r = parse_in_pass({arg}, 1, 0);
		EXPECT_EQ(r.status, 1) << option;
		std::string message = "Misplaced option: " + arg +
				      " in config file (Must be on the command line)\n";
		EXPECT_NE(r.err.find("\n" + message + "usage: daemon "), std::string::npos)
			<< r.err;
	}
}

TEST(Options, NameChrootAndUserAreIgnoredInTheSecondPass)
{
	// The handlers are still reached, as their debug lines show, but status 0 and no other output
	// mean that even a value like ":" draws no complaint.
	test::ChildResult r = parse_in_pass({"--name=a/b", "--chroot=/x", "--user=:"}, 1, 1);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "daemon: debug: handle_name_option(spec = a/b)\n"
			 "daemon: debug: handle_chroot_option(spec = /x)\n"
			 "daemon: debug: handle_user_option(spec = :)\n");
}

TEST(Options, OtherOptionsActInTheConfigurationPass)
{
	test::ChildResult r = parse_in_pass({"--respawn", "--delay=20"}, 1, 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "daemon: debug: handle_delay_option(delay = 20)\n");
}

