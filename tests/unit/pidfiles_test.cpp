#include "pidfiles.h"

#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "capture.h"
#include "ident.h"
#include "state.h"

using namespace sup;
using test::SafeDir;

TEST(ClientPid, ReadFromTheFileBesideThePidfile)
{
	SafeDir dir;
	struct Case {
		const char *content; // null: no file
		pid_t pid;
	} cases[] = {
		{"123\n", 123}, {"  \t42 trailing", 42}, {"x12\n", -1}, {"", -1}, {nullptr, -1},
	};
	for (const Case &c : cases) {
		unlink((dir / "web.clientpid").c_str());
		if (c.content)
			test::write_file(dir / "web.clientpid", c.content);
		EXPECT_EQ(get_clientpid((dir / "web.pid").c_str()), c.pid)
			<< (c.content ? c.content : "no file");
	}
	// The last four characters give way, whatever they are.
	test::write_file(dir / "web..clientpid", "7\n");
	EXPECT_EQ(get_clientpid((dir / "web.lock").c_str()), 7);
}

TEST(PidfileDirectories, AreMadeOnlyBelowTheHomeDirectory)
{
	// nobody's home directory does not exist: a doubled slash after it
	// must not make it, only (and here fail to make) what lies below.
	struct passwd *pw = getpwuid(65534);
	ASSERT_NE(pw, nullptr);
	std::string home = pw->pw_dir;
	struct stat st;
	if (stat(home.c_str(), &st) == 0)
		GTEST_SKIP() << home << " exists";
	for (std::string dir : {home + "//run", home + "/run//x", home + "/"}) {
		test::ChildResult r = test::run_child([&] {
			g = SupervisorState{};
			g.uid = 65534;
			ident_set_name("daemon");
			prepare_pidfiles(dir.c_str());
		});
		// Below a missing home nothing can be made: fatal, or nothing to do.
		if (dir != home + "/") {
			EXPECT_EQ(r.status, 1) << dir;
			EXPECT_NE(r.err.find("fatal: failed to create directory "),
				  std::string::npos)
				<< r.err;
		}
		if (stat(home.c_str(), &st) == 0) {
			ADD_FAILURE() << dir << " made " << home;
			std::filesystem::remove_all(home);
		}
	}
}
