// Privileges: set-id privileges revoked, the client's user taken on, core
// files prevented.
#include "dmn.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace sup {

int dmn_prevent_core()
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_CORE, &limit) == -1)
		return -1;
	limit.rlim_cur = 0;
	return setrlimit(RLIMIT_CORE, &limit);
}

int dmn_revoke_privileges()
{
	uid_t uid = getuid(), euid = geteuid();
	gid_t gid = getgid(), egid = getegid();
	// The group changes before the user, because setgid may no longer be permitted once setuid has
	// given up a privileged effective user.
	if (gid != egid && (setgid(gid) == -1 || getegid() != gid))
		return -1;
	if (uid != euid && (setuid(uid) == -1 || geteuid() != uid))
		return -1;
	endpwent();
	endgrent();
	return 0;
}

int dmn_become_user(uid_t uid, gid_t gid, const char *name)
{
	if (setgroups(0, nullptr) == -1)
		return -1;
	gid_t groups[10];
	// A list longer than 10 makes getgroups fail, which also ends in -1. One remaining entry
	// passes only if it is the real group.
	int n = getgroups(10, groups);
	if (n == -1 || (n > 0 && (n != 1 || groups[0] != getgid())))
		return -1;
	if (setgid(gid) == -1 || getgid() != gid || getegid() != gid)
		return -1;
	// initgroups needs privilege, so it has to run before setuid.
	if (name && initgroups(name, gid) == -1)
		return -1;
	if (setuid(uid) == -1 || getuid() != uid)
		return -1;
	return geteuid() == uid ? 0 : -1;
}

} // namespace sup
