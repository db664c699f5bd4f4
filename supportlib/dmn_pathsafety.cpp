// Path safety: whether anybody but its owners could replace what a path
// leads to, through every directory above it and every link on the way.
#include "dmn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "diag.h"
#include "lim.h"
#include "text.h"

namespace sup {

namespace {

// Removes "//", "/." and "/.." components in place, never above "/".
void normalise(char *path)
{
	char *p = path;
	while ((p = strchr(p, '/'))) {
		if (p[1] == '/') {
			memmove(p, p + 1, strlen(p + 1) + 1);
		} else if (p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
			memmove(p, p + 2, strlen(p + 2) + 1);
		} else if (p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0')) {
			char *start = p;
			while (start > path && start[-1] != '/')
				--start;
			start = start > path ? start - 1 : path;
			memmove(start, p + 3, strlen(p + 3) + 1);
			p = start;
		} else {
			++p;
		}
	}
	if (!*path)
		text_copy(path, "/", 2);
	size_t n = strlen(path);
	while (n > 1 && path[n - 1] == '/')
		path[--n] = '\0';
}

int check_path(const char *path, char *explanation, size_t size, int depth);

// Checks where the link at path points to.
int check_link(const char *path, char *explanation, size_t size, int depth)
{
	size_t limit = lim_path_max();
	char *target = static_cast<char *>(calloc(1, limit));
	if (!target)
		return -1;
	if (readlink(path, target, limit - 1) == -1) {
		int err = errno;
		free(target);
		return diag_fail(err);
	}
	char *joined = target;
	if (target[0] != '/') {
		// Relative to the directory holding the link.
		joined = static_cast<char *>(malloc(limit));
		if (!joined) {
			free(target);
			return -1;
		}
		int n = snprintf(joined, limit, "%s/../%s", path, target);
		free(target);
		if (n < 0 || size_t(n) >= limit) {
			free(joined);
			return diag_fail(ENAMETOOLONG);
		}
	}
	char *absolute = dmn_absolute_path(joined);
	free(joined);
	if (!absolute)
		return -1;
	int result = check_path(absolute, explanation, size, depth + 1);
	free(absolute);
	return result;
}

int check_path(const char *path, char *explanation, size_t size, int depth)
{
	if (depth == 17)
		return diag_fail(ELOOP);
	char *at = alloc_strdup(path);
	if (!at)
		return -1;
	for (;;) {
		struct stat st;
		if (lstat(at, &st) == -1) {
			int err = errno;
			free(at);
			return diag_fail(err);
		}
		if (S_ISLNK(st.st_mode)) {
			int result = check_link(at, explanation, size, depth);
			if (result != 1) {
				free(at);
				return result;
			}
		} else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
			if (explanation && size)
				snprintf(explanation, size, "%s is %s%s%swritable", at,
					 st.st_mode & S_IWGRP ? "group-" : "",
					 (st.st_mode & S_IWGRP) && (st.st_mode & S_IWOTH)
						 ? " and "
						 : "",
					 st.st_mode & S_IWOTH ? "world-" : "");
			free(at);
			return 0;
		}
		if (strcmp(at, "/") == 0)
			break;
		char *slash = strrchr(at, '/');
		slash[slash == at ? 1 : 0] = '\0';
	}
	free(at);
	return 1;
}

} // namespace

char *dmn_absolute_path(const char *path)
{
	if (!path)
		return diag_fail_null(EINVAL);
	size_t limit = lim_path_max();
	char *result = nullptr;
	if (path[0] == '/') {
		result = alloc_strdup(path);
	} else {
		result = static_cast<char *>(malloc(limit));
		if (!result)
			return nullptr;
		if (!getcwd(result, limit)) {
			int err = errno;
			free(result);
			return diag_fail_null(err);
		}
		if (strlen(result) + strlen(path) + 1 >= limit ||
		    text_append(result, "/", limit) >= limit ||
		    text_append(result, path, limit) >= limit) {
			free(result);
			return diag_fail_null(ENAMETOOLONG);
		}
	}
	if (result)
		normalise(result);
	return result;
}

int dmn_path_is_safe(const char *path, char *explanation, size_t size)
{
	char *absolute = dmn_absolute_path(path);
	if (!absolute)
		return -1;
	int result = check_path(absolute, explanation, size, 0);
	int err = errno;
	free(absolute);
	errno = err;
	return result;
}

} // namespace sup
