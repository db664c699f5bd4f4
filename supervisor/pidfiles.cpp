#include "pidfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "diag.h"
#include "dmn.h"
#include "expand.h"
#include "ident.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

// Moves an existing file at path aside; returns the name it went to, or
// null when there was none or it had to be removed instead.
char *move_aside(const char *path)
{
	struct stat st;
	if (stat(path, &st) == -1)
		return nullptr;
	char *old = nullptr;
	if (asprintf(&old, "%s.old", path) == -1 || rename(path, old) == -1) {
		free(old);
		unlink(path);
		return nullptr;
	}
	return old;
}

// Writes g.pid into a new file at path, once the file it replaces (moved
// aside to old) is gone; 0, or -1 with errno and no file.
int write_clientpidfile(const char *path, const char *old)
{
	// Always a fresh file: never through a link planted at the path.
	int fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0644);
	if (fd == -1)
		return -1;
	if (old)
		unlink(old);
	struct stat st;
	if (fstat(fd, &st) == 0) {
		g.clientpid_dev = st.st_dev;
		g.clientpid_ino = st.st_ino;
		diag_debug(2, "clientpidfile %s dev/inode %ld/%ld pid %ld", path,
			   long(st.st_dev), long(st.st_ino), long(g.pid));
	}
	if (dmn_write_pid(fd, g.pid) == 0) {
		close(fd);
		return 0;
	}
	int err = errno;
	unlink(path);
	close(fd);
	errno = err;
	return -1;
}

// Directories for pidfiles are made and checked by the passes that run as
// the user the supervisor becomes (--user): made by root, they would be
// root's, and that user could not use them.
bool before_user_change()
{
	return g.uid != 0 && !g.done_user;
}

bool is_directory(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A pidfile option's argument, expanded, of the characters a path may have.
char *expanded_argument(const char *option, void *arg)
{
	const char *spec = static_cast<const char *>(arg);
	diag_debug(1, "handle_%s_option(spec = %s)", option, spec);
	char *path = expand_argument(spec);
	if (!text_only_alnum_and(path, "-._/"))
		ident_usage("Invalid --%s argument: '%s' (Must consist entirely of "
			    "[-._a-zA-Z0-9/])",
			    option, path);
	return path;
}

// Whether the directory for pidfiles is there, made first where it may be;
// before the user change, neither is made nor judged.
bool directory_ready(const char *dir)
{
	if (before_user_change())
		return true;
	prepare_pidfiles(dir);
	return is_directory(dir);
}

} // namespace

void construct_pidfile_path()
{
	diag_debug(2, "constructing pidfile path");
	if (g.pidfile)
		g.pidfile_path = diag_need(alloc_strdup(g.pidfile));
	else if (g.pidfiles && g.name)
		g.pidfile_path = diag_need(dmn_pidfile_in(g.pidfiles, g.name));
	else if (g.name)
		g.pidfile_path = diag_need(alloc_strdup(g.name));
}

const char *pidfiles_dir()
{
	return g.pidfiles ? g.pidfiles : dmn_default_pidfile_dir();
}

void prepare_pidfiles(const char *dir)
{
	diag_debug(1, "prepare_pidfiles(%s)", dir);
	struct stat st;
	if (stat(dir, &st) == 0)
		return;
	struct passwd *pw = target_user();
	if (!pw)
		return;
	size_t home = strlen(pw->pw_dir);
	if (strncmp(dir, pw->pw_dir, home) != 0 || dir[home] != '/')
		return;
	char *path = alloc_strdup(dir);
	if (!path)
		diag_fatalsys("failed to prepare pidfiles location");
	// Each directory below the home directory, outermost first.
	for (char *p = path + home + 1;; ++p) {
		if (*p != '/' && *p != '\0')
			continue;
		// An empty component (a doubled or a trailing slash) names the
		// directory above again: the home directory itself, or one just
		// made.
		if (p[-1] == '/') {
			if (!*p)
				break;
			continue;
		}
		char end = *p;
		*p = '\0';
		diag_debug(2, "dir %s", path);
		if (stat(path, &st) == -1) {
			diag_debug(2, "mkdir %s", path);
			if (mkdir(path, 0700) == -1)
				diag_fatalsys("failed to create directory %s", path);
		}
		*p = end;
		if (!end)
			break;
	}
	free(path);
}

void handle_pidfiles_option(void *arg)
{
	char *dir = expanded_argument("pidfiles", arg);
	if (dir[0] != '/')
		ident_usage("Invalid --pidfiles argument: '%s' (Must be an absolute "
			    "directory path)",
			    dir);
	if (!directory_ready(dir))
		ident_usage("Invalid --pidfiles argument: '%s' (Directory does not "
			    "exist)",
			    dir);
	g.pidfiles = dir;
	if (!before_user_change())
		diag_debug(2, "pidfiles = %s", g.pidfiles);
}

void handle_pidfile_option(void *arg)
{
	char *path = expanded_argument("pidfile", arg);
	if (path[0] != '/' || is_directory(path))
		ident_usage("Invalid --pidfile argument: '%s' (Must be an absolute "
			    "file path)",
			    path);
	char *parent = pidfile_parent(path);
	if (!directory_ready(parent))
		ident_usage("Invalid --pidfile argument: '%s' (Parent directory does "
			    "not exist)",
			    path);
	free(parent);
	g.pidfile = path;
	if (!before_user_change())
		diag_debug(2, "pidfile = %s", g.pidfile);
}

char *pidfile_parent(const char *path)
{
	char *parent = diag_need(alloc_strdup(path));
	char *slash = strrchr(parent, '/');
	if (slash == parent)
		parent[1] = '\0';
	else if (slash)
		*slash = '\0';
	return parent;
}

void release_pidfiles_at_exit()
{
	if (!g.pidfile_path)
		return;
	diag_debug(2, "atexit(daemon_close)");
	if (atexit([] { daemon_close(); }) != 0) {
		daemon_close();
		diag_fatalsys("%s: failed to atexit(daemon_close)", g.pidfile_path);
	}
	diag_debug(2, "atexit(unlink_clientpidfile)");
	if (atexit([] { unlink_clientpidfile(); }) != 0) {
		unlink_clientpidfile();
		diag_fatalsys("%s: failed to atexit(unlink_clientpidfile)", g.pidfile_path);
	}
}

char *pidfile_sibling(const char *pidfile_path, const char *suffix)
{
	char *path = nullptr;
	if (dmn_pidfile_path(pidfile_path, &path) == -1)
		return nullptr;
	size_t n = strlen(path);
	size_t own = sizeof dmn_pidfile_suffix - 1;
	if (n >= own)
		path[n - own] = '\0';
	char *result = nullptr;
	int rc = asprintf(&result, "%s%s", path, suffix);
	free(path);
	return rc == -1 ? nullptr : result;
}

char *clientpidfile_path(const char *pidfile_path)
{
	return pidfile_sibling(pidfile_path, ".clientpid");
}

pid_t get_clientpid(const char *pidfile_path)
{
	char *path = clientpidfile_path(pidfile_path);
	pid_t pid = path ? dmn_read_pidfile(path) : -1;
	free(path);
	return pid;
}

int create_clientpidfile()
{
	diag_debug(2, "creating client pidfile");
	char *path = clientpidfile_path(g.pidfile_path);
	if (!path)
		return diag_errorsys("failed to create client pidfile");
	diag_debug(2, "create_clientpidfile %s", path);
	char *old = move_aside(path);
	int rc = write_clientpidfile(path, old);
	int err = errno;
	free(old);
	free(path);
	errno = err;
	return rc == 0 ? 0 : diag_errorsys("failed to create client pidfile");
}

int unlink_clientpidfile()
{
	char *path = clientpidfile_path(g.pidfile_path);
	if (!path)
		return -1;
	diag_debug(2, "unlink_clientpidfile %s", path);
	if (g.clientpid_ino) {
		struct stat st;
		if (stat(path, &st) == -1) {
			free(path);
			return 0;
		}
		if (st.st_dev != g.clientpid_dev || st.st_ino != g.clientpid_ino) {
			diag_debug(2, "not unlinking clientpidfile %s (dev/inode mismatch: "
				      "%ld/%ld != %ld/%ld)",
				   path, long(st.st_dev), long(st.st_ino),
				   long(g.clientpid_dev), long(g.clientpid_ino));
			free(path);
			return 0;
		}
	}
	diag_debug(2, "unlinking clientpidfile %s dev/inode = %ld/%ld", path,
		   long(g.clientpid_dev), long(g.clientpid_ino));
	unlink(path);
	free(path);
	return 0;
}

} // namespace sup
