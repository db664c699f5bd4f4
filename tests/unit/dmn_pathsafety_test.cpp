/*
 * Checks how paths are made absolute and how dmn_path_is_safe judges who could replace what they
 * lead to. Both follow a symbolic link that stands before "..", so the verdict concerns the file
 * the kernel would open. The judgement covers the directories on the way, including those that
 * hold a link, and names the first offender it reports. Directories get their exact modes through
 * chmod, because the process umask trims the mode given to mkdir.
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

TEST(AbsolutePath, NormalisesLexically)
{
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	std::string here = cwd;
	// Empty and "." parts vanish, ".." takes one name away and stops at the root: /a//b/./c/../d/
	// becomes /a/b/d. Names such as "..." and "..b" are ordinary. A relative path is put behind
	// the current directory, without doubling the slash when that is the root.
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
		// The caller owns the returned string.
		free(p);
	}
	errno = 0;
	EXPECT_EQ(dmn_absolute_path(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// The name alone fills the limit, so with the current directory in front it cannot fit.
	std::string long_relative(lim_path_max(), 'x');
	errno = 0;
	EXPECT_EQ(dmn_absolute_path(long_relative.c_str()), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

namespace {

// Turns a verdict into one comparable string: -1 becomes the error text, 1 "safe", and anything
// else "unsafe" with the reason. size is passed on as the room in why and must not exceed its 256
// bytes.
std::string safety(const std::string &path, size_t size = 256)
{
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
	// If a parent directory were already writable by others, every verdict below would name that
	// one instead.
	ASSERT_EQ(safety(dir.path), "safe");
	std::string file = dir / "prog";
	test::write_file(file, "x", 0755);
	mkdir((dir / "g").c_str(), 0755);
	mkdir((dir / "w").c_str(), 0755);
	mkdir((dir / "gw").c_str(), 0755);
	chmod((dir / "g").c_str(), 0775);
	// World-writable with the sticky bit and no group write: the sticky bit does not excuse the
	// directory.
	chmod((dir / "w").c_str(), 01757);
	chmod((dir / "gw").c_str(), 0777);
	test::write_file(dir / "g/prog", "x", 0755);
	test::write_file(dir / "owner-writable", "x", 0600);
	symlink("/tmp", (dir / "to-tmp").c_str());
	symlink("prog", (dir / "relative").c_str());
	symlink("g/prog", (dir / "up").c_str());

	// Write permission for the owner alone is accepted. A link is judged by where it leads, and a
	// relative target starts from the link's own directory, so "up" is refused because of g.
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
	// A size of 8 holds 7 characters and the terminator, so the reason is cut but the verdict
	// stands.
	EXPECT_EQ(safety(dir / "w", 8), "unsafe: " + dir.path.substr(0, 7));
	// The reason is optional: no buffer is needed to get a verdict.
	EXPECT_EQ(dmn_path_is_safe(file.c_str(), nullptr, 0), 1);
}

TEST(PathSafety, ALinkBeforeDotDotIsJudgedByItsTarget)
{
	// The kernel takes ".." from the link's target: S/link/../prog opens
	// W/prog, not S/prog, and a link in a writable place could be replaced
	// to point anywhere.
	SafeDir dir;
	mkdir((dir / "s").c_str(), 0755);
	mkdir((dir / "w").c_str(), 0755);
	mkdir((dir / "w/sub").c_str(), 0755);
	mkdir((dir / "w/sub/sub").c_str(), 0755);
	chmod((dir / "w").c_str(), 0777);
	mkdir((dir / "open").c_str(), 0755);
	chmod((dir / "open").c_str(), 0777);
	mkdir((dir / "t").c_str(), 0755);
	mkdir((dir / "t/sub").c_str(), 0755);
	test::write_file(dir / "s/prog", "x", 0755);
	test::write_file(dir / "w/prog", "x", 0755);
	test::write_file(dir / "t/prog", "x", 0755);
	symlink((dir / "w/sub").c_str(), (dir / "s/link").c_str());
	symlink("../t/sub", (dir / "s/safe-link").c_str());
	symlink((dir / "t/sub").c_str(), (dir / "open/link").c_str());

	// The third case ends in t, which nobody else can write, but is refused for the directory
	// holding the link. In the last, link/sub is w/sub/sub, and two steps up from there is w.
	struct Case {
		std::string path;
		std::string walked;
		std::string verdict;
	} cases[] = {
		{dir / "s/link/../prog", dir / "w/prog",
		 "unsafe: " + dir.path + "/w is group- and world-writable"},
		{dir / "s/safe-link/../prog", dir / "t/prog", "safe"},
		{dir / "open/link/../prog", dir / "t/prog",
		 "unsafe: " + dir.path + "/open is group- and world-writable"},
		{dir / "s/./link/sub/../../prog", dir / "w/prog",
		 "unsafe: " + dir.path + "/w is group- and world-writable"},
	};
	for (const Case &c : cases) {
		char *walked = dmn_absolute_path(c.path.c_str());
		ASSERT_NE(walked, nullptr) << c.path;
		EXPECT_EQ(std::string(walked), c.walked) << c.path;
		free(walked);
		EXPECT_EQ(safety(c.path), c.verdict) << c.path;
	}
	// A loop of links before "..": an error, not a verdict.
	symlink("loop-b", (dir / "s/loop-a").c_str());
	// The two links name each other, so following either one never ends.
	symlink("loop-a", (dir / "s/loop-b").c_str());
	EXPECT_EQ(safety(dir / "s/loop-a/../prog"), std::string("error ") + strerror(ELOOP));
}

TEST(PathSafety, LongLinkChainsEndInLoopErrors)
{
	SafeDir dir;
	test::write_file(dir / "target", "x", 0755);
	// link16 -> link15 -> ... -> link1 -> target: 16 links are followed.
	std::string previous = "target";
	// Link number i needs i steps to reach the target, so 17 is the first to pass the bound. Linux
	// itself follows up to 40, so the error comes from the checker's own count.
	for (int i = 1; i <= 17; ++i) {
		std::string name = "link" + std::to_string(i);
		symlink(previous.c_str(), (dir / name).c_str());
		previous = name;
	}
	EXPECT_EQ(safety(dir / "link16"), "safe");
	EXPECT_EQ(safety(dir / "link17"), std::string("error ") + strerror(ELOOP));
}
