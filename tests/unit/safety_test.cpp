#include "safety.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "capture.h"

using namespace sup;
using test::SafeDir;

namespace {

// The verdict, as a test can read it: "safe", "unsafe: why" or "error".
std::string verdict(const std::string &program)
{
	char why[safety_explanation_max] = "";
	errno = 0;
	int rc = safety_check(program.c_str(), why);
	if (rc == 1)
		return "safe";
	if (rc == 0)
		return std::string("unsafe: ") + why;
	return std::string("error: ") + strerror(errno);
}

// The verdict with PATH set (or unset for a null path), in a child.
std::string verdict_with_path(const char *path, const std::string &program,
			      const std::string &cwd = "/")
{
	return test::run_child([&] {
		if (chdir(cwd.c_str()) != 0)
			return;
		if (path)
			setenv("PATH", path, 1);
		else
			unsetenv("PATH");
		printf("%s", verdict(program).c_str());
	}).out;
}

} // namespace

class Safety : public ::testing::Test {
protected:
	SafeDir dir;
	std::string bin, open_dir;

	void SetUp() override
	{
		bin = dir / "bin";
		open_dir = dir / "open";
		mkdir(bin.c_str(), 0755);
		mkdir(open_dir.c_str(), 0755);
		chmod(open_dir.c_str(), 0777);
		test::write_file(bin + "/plain", "#!/bin/sh -e\necho\n", 0755);
		test::write_file(bin + "/spaced", "#! /nonexistent/sh\n", 0755);
		test::write_file(bin + "/bad-interpreter", "#!" + open_dir + "/sh\n", 0755);
		test::write_file(open_dir + "/sh", "", 0755);
		test::write_file(open_dir + "/prog", "", 0755);
		test::write_file(bin + "/via-env", "#!/usr/bin/env plain\n", 0755);
		test::write_file(bin + "/env-unsafe", "#!/usr/bin/env prog\n", 0755);
		test::write_file(bin + "/loop", "#!/usr/bin/env loop\n", 0755);
		test::write_file(bin + "/binary", std::string("\x7f" "ELF", 4), 0755);
	}
};

TEST_F(Safety, PathsAndInterpreters)
{
	std::string path = bin + ":" + open_dir;
	struct Case {
		std::string program;
		std::string result;
	} cases[] = {
		{bin + "/plain", "safe"},                 // /bin/sh is checked, and safe
		{bin + "/spaced", "safe"},                // "#!" and a blank: no interpreter
		{bin + "/binary", "safe"},
		{bin + "/bad-interpreter", "unsafe: " + open_dir + " is group- and world-writable"},
		{open_dir + "/prog", "unsafe: " + open_dir + " is group- and world-writable"},
		{bin + "/../bin/./plain", "safe"},
		{bin + "/missing", std::string("error: ") + strerror(ENOENT)},
		{"via-env", "safe"},                      // env runs plain, found in PATH
		{"env-unsafe", "unsafe: " + open_dir + " is group- and world-writable"},
		{"loop", std::string("error: ") + strerror(ELOOP)},
		{"no-such-program", std::string("error: ") + strerror(ENOENT)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(verdict_with_path(path.c_str(), c.program), c.result) << c.program;
}

TEST_F(Safety, SearchOrder)
{
	// A directory named like the program is passed over, as the start
	// passes it over: the file that will run is the one judged.
	mkdir((dir / "first").c_str(), 0755);
	mkdir((dir / "first/prog").c_str(), 0755);
	EXPECT_EQ(verdict_with_path((dir / "first:" + open_dir).c_str(), "prog"),
		  "unsafe: " + open_dir + " is group- and world-writable");
	mkdir((dir / "first/plain").c_str(), 0755);
	chmod((dir / "first/plain").c_str(), 0775);
	EXPECT_EQ(verdict_with_path((dir / "first:" + bin).c_str(), "plain"), "safe");
	// Not executable: passed over.  An empty element is the current
	// directory.
	test::write_file(dir / "first/other", "", 0644);
	test::write_file(bin + "/other", "", 0755);
	EXPECT_EQ(verdict_with_path((dir / "first:" + bin).c_str(), "other"), "safe");
	EXPECT_EQ(verdict_with_path(("/nonexistent::" + bin).c_str(), "prog", open_dir),
		  "unsafe: " + open_dir + " is group- and world-writable");
	// Without PATH, root searches /bin and /usr/bin only.
	EXPECT_EQ(verdict_with_path(nullptr, "prog", open_dir),
		  std::string("error: ") + strerror(ENOENT));
	EXPECT_EQ(verdict_with_path(nullptr, "sh"), "safe");
}
