#include "proc.h"

#include <cstring>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "list.h"

using namespace sup;

namespace {

// Gives this process another command name while it lives.
struct CommandName {
	char saved[16] = "";
	explicit CommandName(const char *name)
	{
		prctl(PR_GET_NAME, saved);
		prctl(PR_SET_NAME, name);
	}
	~CommandName() { prctl(PR_SET_NAME, saved); }
};

// A command name may hold anything but a NUL, ")" and blanks too: it is
// read whole, and the stat fields after it are found past the last ")".
struct NameCase {
	const char *name;
	int is_daemon; // what --list makes of it
};

constexpr NameCase name_cases[] = {
	{"daemon", 1},
	{"daemon ", 0},
	{"(daemon)", 0},
	{"a) S 1 1 (b", 0},
	{"", 0},
};

TEST(Proc, TheCommandNameIsReadWhole)
{
	for (const NameCase &c : name_cases) {
		CommandName renamed(c.name);
		ProcText text;
		const char *name = proc_comm(getpid(), text);
		ASSERT_NE(name, nullptr) << c.name;
		EXPECT_STREQ(name, c.name);
		EXPECT_EQ(is_daemon_process(getpid()), c.is_daemon) << c.name;

		const char *end = proc_stat(getpid(), text);
		ASSERT_NE(end, nullptr) << c.name;
		char state = 0;
		int ppid = 0;
		EXPECT_EQ(sscanf(end + 1, " %c %d", &state, &ppid), 2) << c.name;
		EXPECT_EQ(state, 'R') << c.name;
		EXPECT_EQ(ppid, int(getppid())) << c.name;
	}
}

// A group that holds a zombie alone has nobody left to wait for.
TEST(Proc, AGroupIsLiveWhileAMemberIsNoZombie)
{
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		setpgid(0, 0);
		close(ready[0]);
		close(ready[1]); // the group is made
		pause();
		_exit(0);
	}
	close(ready[1]);
	char byte;
	ASSERT_EQ(read(ready[0], &byte, 1), 0);
	close(ready[0]);
	EXPECT_EQ(proc_group_has_live(child), 1);
	kill(child, SIGKILL);
	siginfo_t info;
	ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0); // a zombie now
	EXPECT_EQ(proc_group_has_live(child), 0);
	ASSERT_EQ(waitpid(child, nullptr, 0), child);
	EXPECT_EQ(proc_group_has_live(child), 0);
	EXPECT_EQ(proc_group_has_live(getpgrp()), 1);
}

TEST(Proc, NoProcessNoText)
{
	ProcText text;
	EXPECT_EQ(proc_comm(999999999, text), nullptr);
	EXPECT_EQ(proc_stat(999999999, text), nullptr);
}

} // namespace
