// Path safety: whether anybody but its owners could replace what a path
// leads to, through every directory above it and every link on the way.
// The path judged is the one the kernel opens: a ".." goes up from where
// the walk has got to, so a symbolic link just before it counts by its
// target, never by its own name.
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
#include "seq.h"
#include "text.h"

namespace sup {

namespace {

// Links one walk may replace by their targets, and links one check may
// follow, before a loop is assumed.
constexpr int max_links = 17;

int walk(const char *path, char *out, size_t limit, Seq *links, int *budget);

// The target of the link at path as a path to walk: a relative target is
// taken from the directory that holds the link.  Newly allocated.
char *link_target(const char *path)
{
	size_t limit = lim_path_max();
	char *target = static_cast<char *>(calloc(1, limit));
	if (!target)
		return nullptr;
	if (readlink(path, target, limit - 1) == -1) {
		int err = errno;
		free(target);
		return diag_fail_null(err);
	}
	if (target[0] == '/')
		return target;
	char *joined = static_cast<char *>(malloc(limit));
	if (!joined) {
		free(target);
		return nullptr;
	}
	const char *slash = strrchr(path, '/');
	int dir = slash ? int(slash - path) : 0;
	int n = snprintf(joined, limit, "%.*s/%s", dir, path, target);
	free(target);
	if (n < 0 || size_t(n) >= limit) {
		free(joined);
		return diag_fail_null(ENAMETOOLONG);
	}
	return joined;
}

// Before a "..": while the last component reached is a symbolic link, the
// walk goes on from its target instead, as the kernel's does.  Each link
// left this way goes into links, when given.
int resolve_last_link(char *out, size_t limit, size_t *len, Seq *links, int *budget)
{
	struct stat st;
	while (*len > 0 && lstat(out, &st) == 0 && S_ISLNK(st.st_mode)) {
		if ((*budget)-- == 0)
			return diag_fail(ELOOP);
		if (links) {
			char *copy = alloc_strdup(out);
			if (!copy || !seq_append(links, copy)) {
				free(copy);
				return -1;
			}
		}
		char *target = link_target(out);
		if (!target)
			return -1;
		int rc = walk(target, out, limit, links, budget);
		free(target);
		if (rc == -1)
			return -1;
		*len = strcmp(out, "/") == 0 ? 0 : strlen(out);
		out[*len] = '\0';
	}
	return 0;
}

// Walks the absolute path into out (limit bytes): empty and "."
// components dropped, ".." taking the last component off what has been
// reached (never above "/").  Links that no ".." follows stay as they are.
int walk(const char *path, char *out, size_t limit, Seq *links, int *budget)
{
	size_t len = 0;
	out[0] = '\0';
	for (const char *p = path; *p;) {
		if (*p == '/') {
			++p;
			continue;
		}
		const char *name = p;
		size_t n = strcspn(p, "/");
		p += n;
		if (n == 1 && name[0] == '.')
			continue;
		if (n == 2 && name[0] == '.' && name[1] == '.') {
			if (resolve_last_link(out, limit, &len, links, budget) == -1)
				return -1;
			const char *slash = strrchr(out, '/');
			len = slash ? size_t(slash - out) : 0;
			out[len] = '\0';
			continue;
		}
		if (len + 1 + n >= limit)
			return diag_fail(ENAMETOOLONG);
		out[len++] = '/';
		memcpy(out + len, name, n);
		len += n;
		out[len] = '\0';
	}
	if (len == 0)
		text_copy(out, "/", limit);
	return 0;
}

// The absolute form of path, walked; links replaced on the way go into
// links when given.
char *absolute_walk(const char *path, Seq *links)
{
	if (!path)
		return diag_fail_null(EINVAL);
	size_t limit = lim_path_max();
	char *joined = nullptr;
	if (path[0] == '/') {
		joined = alloc_strdup(path);
	} else {
		joined = static_cast<char *>(malloc(limit));
		if (!joined)
			return nullptr;
		if (!getcwd(joined, limit)) {
			int err = errno;
			free(joined);
			return diag_fail_null(err);
		}
		if (strlen(joined) + strlen(path) + 1 >= limit ||
		    text_append(joined, "/", limit) >= limit ||
		    text_append(joined, path, limit) >= limit) {
			free(joined);
			return diag_fail_null(ENAMETOOLONG);
		}
	}
	char *out = joined ? static_cast<char *>(malloc(limit)) : nullptr;
	int budget = max_links;
	if (!out || walk(joined, out, limit, links, &budget) == -1) {
		int err = errno;
		free(joined);
		free(out);
		return diag_fail_null(err);
	}
	free(joined);
	return out;
}

int check_walked(const char *path, char *explanation, size_t size, int depth);

// Checks where the link at path points to.
int check_link(const char *path, char *explanation, size_t size, int depth)
{
	char *target = link_target(path);
	if (!target)
		return -1;
	int result = check_walked(target, explanation, size, depth + 1);
	free(target);
	return result;
}

// Checks the path and every directory above it; a link on the way is
// checked where it points to as well.
int check_path(const char *path, char *explanation, size_t size, int depth)
{
	if (depth == max_links)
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

// Walks path and checks what the walk reaches, and also every link that
// the walk went through to a "..": whoever can replace such a link can
// change what the path names.
int check_walked(const char *path, char *explanation, size_t size, int depth)
{
	Seq *links = seq_create(free);
	char *absolute = links ? absolute_walk(path, links) : nullptr;
	int result = absolute ? check_path(absolute, explanation, size, depth) : -1;
	while (result == 1 && seq_has_next(links) == 1)
		result = check_path(static_cast<char *>(seq_next(links)), explanation, size,
				    depth + 1);
	int err = errno;
	free(absolute);
	seq_release(links);
	errno = err;
	return result;
}

} // namespace

char *dmn_absolute_path(const char *path)
{
	return absolute_walk(path, nullptr);
}

int dmn_path_is_safe(const char *path, char *explanation, size_t size)
{
	return check_walked(path, explanation, size, 0);
}

} // namespace sup
