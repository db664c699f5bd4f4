/*
 * Answers user and group lookups from two static tables, in place of the C library's functions.
 * Each lookup scans its table in order and returns a pointer into it, so callers must not free the
 * result, and a later lookup does not overwrite it. User lookups pass through with_home(), which
 * fills in the one home directory that is settled at run time.
 */
#include "accounts.h"

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char *text(const char *s)
{
	return const_cast<char *>(s);
}

char *no_members[] = {nullptr};
char *staff_members[] = {text("nobody"), nullptr};

passwd users[] = {
	{text("root"), text("x"), 0, 0, text("root"), text("/root"), text("/bin/sh")},
	{text("daemon"), text("x"), 1, 1, text("daemon"), text("/usr/sbin"), text("/usr/sbin/nologin")},
	{text("nobody"), text("x"), 65534, 65534, text("nobody"), nullptr, text("/usr/sbin/nologin")},
};

group groups[] = {
	{text("root"), text("x"), 0, no_members},
	{text("daemon"), text("x"), 1, no_members},
	{text("staff"), text("x"), 50, staff_members},
	{text("nogroup"), text("x"), 65534, no_members},
};

passwd *with_home(passwd *pw)
{
	// Only nobody starts with a null home. The first lookup stores the pointer in the table, where
	// later ones find it.
	if (pw && !pw->pw_dir)
		pw->pw_dir = text(fuzz::homeless_dir());
	return pw;
}

} // namespace

namespace fuzz {

const char *homeless_dir()
{
	static char dir[64];
	// An empty buffer means no name has been chosen yet. Once chosen, it stays for the whole
	// process.
	if (!dir[0]) {
		struct stat st;
		if (stat("/nonexistent", &st) == 0)
			snprintf(dir, sizeof dir, "/tmp/daemon-fuzz-no-home-%d", int(getpid()));
		else
			snprintf(dir, sizeof dir, "/nonexistent");
	}
	return dir;
}

} // namespace fuzz

extern "C" passwd *__wrap_getpwnam(const char *name)
{
	for (passwd &pw : users)
		if (name && strcmp(pw.pw_name, name) == 0)
			return with_home(&pw);
	return nullptr;
}

extern "C" passwd *__wrap_getpwuid(uid_t uid)
{
	for (passwd &pw : users)
		if (pw.pw_uid == uid)
			return with_home(&pw);
	return nullptr;
}

extern "C" group *__wrap_getgrnam(const char *name)
{
	for (group &gr : groups)
		if (name && strcmp(gr.gr_name, name) == 0)
			return &gr;
	return nullptr;
}

extern "C" group *__wrap_getgrgid(gid_t gid)
{
	for (group &gr : groups)
		if (gr.gr_gid == gid)
			return &gr;
	return nullptr;
}
