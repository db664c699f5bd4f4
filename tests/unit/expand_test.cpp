/*
 * Checks what expand_argument() does with $NAME and ~user text. The fixture rebuilds the
 * supervisor state and environment before each test, and a small helper turns the returned C
 * string into a std::string for comparison. Tilde results are compared with the password database
 * of the machine running the tests.
 */
#include "expand.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

#include "state.h"

using namespace sup;

namespace {

std::string expand(const char *text)
{
	// The result is heap memory owned by the caller, so it is copied before being freed. A null
	// result becomes "(null)", which makes a failure show up as a plain mismatch.
	char *result = expand_argument(text);
	std::string s = result ? result : "(null)";
	free(result);
	return s;
}

std::string home_of(uid_t uid)
{
	struct passwd *pw = getpwuid(uid);
	return pw ? pw->pw_dir : "";
}

class Expand : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The state is global, so idiot or uid set by one test would otherwise leak into the next.
		g = SupervisorState{};
		setenv("EXPAND_A", "alpha", 1);
		setenv("EXPAND_DOLLAR", "$EXPAND_A", 1);
		setenv("123", "digits", 1);
		unsetenv("EXPAND_UNSET");
	}
};

} // namespace

TEST_F(Expand, VariablesForOrdinaryUsersOrIdiotRoot)
{
	// The tests run as root: variables expand only in idiot mode.
	ASSERT_EQ(geteuid(), 0u) << "run the unit tests as root";
	EXPECT_EQ(expand("$EXPAND_A/x"), "$EXPAND_A/x");
	g.idiot = 1;
	struct Case {
		const char *text;
		std::string result;
	} cases[] = {
		{"$EXPAND_A/x", "alpha/x"},
		{"${EXPAND_A}x", "alphax"},
		{"${EXPAND_A/x", "alphax"}, // the character after the name is eaten
		{"${EXPAND_A", "alpha"},    // nothing after the name: nothing eaten
		{"$EXPAND_UNSET-", "-"},
		{"$ x", "$ x"},
		{"$", "$"},
		{"${}", "${}"},
		{"$123", "digits"},
		{"$EXPAND_DOLLAR", "$EXPAND_A"}, // values are not scanned again
		{"a$EXPAND_A$EXPAND_A", "aalphaalpha"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(expand(c.text), c.result) << c.text;
}

TEST_F(Expand, HomesForEverybody)
{
	std::string root = home_of(0);
	std::string nobody = home_of(65534);
	struct Case {
		const char *text;
		std::string result;
	} cases[] = {
		{"~/run", root + "/run"},
		{"~", root},
		{"~nobody/x", nobody + "/x"},
		{"a:~nobody", "a:" + nobody},
		{"x=~", "x=" + root},
		{"one ~ two", "one " + root + " two"},
		{"a~", "a~"},
		{"~no-such-user-here/x", "~no-such-user-here/x"},
		{"~~", "~~"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(expand(c.text), c.result) << c.text;
}

TEST_F(Expand, BareTildeFollowsTheUser)
{
	// A bare tilde takes its home from g.uid, not from the root user running the test.
	g.uid = 65534;
	EXPECT_EQ(expand("~/run"), home_of(65534) + "/run");
}

TEST_F(Expand, VariablesFirstThenHomes)
{
	g.idiot = 1;
	// The value of the variable holds a tilde, so reaching nobody's home shows that tilde
	// expansion works on the output of variable expansion.
	setenv("EXPAND_TILDE", "~nobody", 1);
	EXPECT_EQ(expand("$EXPAND_TILDE"), home_of(65534));
}

TEST_F(Expand, NullTextIsInvalid)
{
	errno = 0;
	EXPECT_EQ(expand_argument(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}
