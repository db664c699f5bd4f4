/*
 * Checks how the client's argument vector and environment are built from the global state record
 * g. Each test fills g afresh, calls the builder and compares the null-terminated vector it leaves
 * there with the expected words. The error case runs in a forked child, because a usage error ends
 * the process.
 */
#include "client_args.h"

#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "capture.h"
#include "ident.h"
#include "state.h"

using namespace sup;

namespace {

// A null vector reads as an empty list.
std::vector<std::string> vector_of(char **v)
{
	std::vector<std::string> words;
	for (; v && *v; ++v)
		words.push_back(*v);
	return words;
}

// A fresh state record whose argument vector is words.
void reset(std::vector<std::string> &words, std::vector<char *> &argv)
{
	// g.av points into argv, whose entries point into words, so both must outlive every use of g.
	g = SupervisorState{};
	argv.clear();
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	g.ac = int(words.size());
	g.av = argv.data();
}

} // namespace

TEST(ClientCommand, CommandWordsThenOperands)
{
	std::vector<std::string> words{"daemon", "-X", "a  b", "c", "d"};
	std::vector<char *> argv;
	reset(words, argv);
	char command[] = "a  b";
	g.command = command;
	// 3 is the index of the first operand, "c". The double blank in the command yields no empty
	// word, so the result is a, b, c, d.
	build_client_command(3);
	EXPECT_EQ(vector_of(g.cmd), (std::vector<std::string>{"a", "b", "c", "d"}));
	EXPECT_STREQ(g.cmdpath, "a");
	// The path is a separate copy, so the first word can be changed for display, as the next test
	// does, and the program still be found.
	EXPECT_NE(g.cmdpath, g.cmd[0]);
}

TEST(ClientCommand, NameIsShownInTheFirstWord)
{
	std::vector<std::string> words{"daemon", "/usr/sbin/server", "-x"};
	std::vector<char *> argv;
	reset(words, argv);
	char name[] = "web";
	g.name = name;
	build_client_command(1);
	EXPECT_EQ(vector_of(g.cmd),
		  (std::vector<std::string>{"web: /usr/sbin/server", "-x"}));
	EXPECT_STREQ(g.cmdpath, "/usr/sbin/server");
}

TEST(ClientCommand, NoCommandIsAUsageError)
{
	test::ChildResult r = test::run_child([] {
		std::vector<std::string> words{"daemon"};
		std::vector<char *> argv;
		reset(words, argv);
		char blanks[] = "   ";
		g.command = blanks; // splits into no words at all
		ident_set_name("daemon");
		build_client_command(1);
	});
	EXPECT_EQ(r.status, 1);
	// rfind at position 0 tests for a prefix; the rest of the usage text is left open.
	EXPECT_EQ(r.err.rfind("Invalid arguments: no command supplied\nusage: daemon ", 0), 0u)
		<< r.err;
}

TEST(ClientEnvironment, CopiesTheListInOrder)
{
	g = SupervisorState{};
	prepare_environment();
	EXPECT_EQ(g.envp, nullptr);
	g.env = seq_create(nullptr);
	char a[] = "A=1", b[] = "PATH=/bin";
	seq_append(g.env, a);
	seq_append(g.env, b);
	prepare_environment();
	EXPECT_EQ(vector_of(g.envp), (std::vector<std::string>{"A=1", "PATH=/bin"}));
	// The vector holds copies, not the list's own strings.
	EXPECT_NE(g.envp[0], a);
}
