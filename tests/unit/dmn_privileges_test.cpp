/*
 * Checks the core file limit and the changes of user and group, in children because a process that
 * has given up root cannot take it back. The tests need root to start from; a step that fails
 * prints too little, and the comparison then fails.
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

TEST(Privileges, CoreFilesAndRevocation)
{
	test::ChildResult r = test::run_child([] {
		struct rlimit before, after;
		getrlimit(RLIMIT_CORE, &before);
		int rc = dmn_prevent_core();
		getrlimit(RLIMIT_CORE, &after);
		// Only the soft limit drops to 0; the hard one stays as it was.
		printf("%d %d %d;", rc, after.rlim_cur == 0, after.rlim_max == before.rlim_max);
		// Real user nobody, effective root, as a set-user-id program runs.
		if (setregid(65534, 0) == 0 && setreuid(65534, 0) == 0) {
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
		gid_t groups[4];
		int n = getgroups(4, groups);
		printf("%d %d %d %d %d %d", rc, int(getuid()), int(geteuid()), int(getgid()),
		       int(getegid()), n);
	});
	// With a null name the supplementary groups are emptied, hence the final 0.
	EXPECT_EQ(r.out, "0 65534 65534 65534 65534 0");

	r = test::run_child([] {
		int rc = dmn_become_user(65534, 65534, "nobody");
		gid_t groups[4];
		int n = getgroups(4, groups);
		// The count is tested first, because groups is filled only as far as getgroups reports.
		printf("%d %d %d", rc, int(getuid()), n >= 1 && groups[0] == 65534);
	});
	EXPECT_EQ(r.out, "0 65534 1");

	r = test::run_child([] {
		// Starting as an ordinary user, the call must fail rather than pretend to have become
		// root.
		if (setuid(65534) == 0)
			printf("%d", dmn_become_user(0, 0, nullptr));
	});
	EXPECT_EQ(r.out, "-1");
}
