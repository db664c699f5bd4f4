#include "rotate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "diag_fail.h"
#include "fileio.h"

namespace sup {

namespace {

constexpr off_t min_limit = 1024;
constexpr size_t copy_block = 65536;

// Every file the process rotates, so that destinations naming one share it.
Rotation *rotated_files = nullptr;

bool is_file(const struct stat &st, const Rotation *r)
{
	return st.st_dev == r->dev && st.st_ino == r->ino;
}

// Where the last line of the file's last limit + 1 bytes starts (the size
// when the file ends a line); older than that, the line is too long to
// move anyway.  The file is read through in, a descriptor of its own (the
// one written to may be open for writing only), which it closes.
off_t last_line_start(int in, off_t size, off_t limit)
{
	off_t floor = size > limit + 1 ? size - limit - 1 : 0;
	if (in == -1)
		return floor;
	char buf[4096];
	off_t end = size;
	off_t found = floor;
	while (end > floor) {
		off_t start = end - off_t(sizeof buf) > floor ? end - off_t(sizeof buf) : floor;
		ssize_t n = pread(in, buf, size_t(end - start), start);
		if (n <= 0)
			break;
		const char *nl = static_cast<const char *>(memrchr(buf, '\n', size_t(n)));
		if (nl) {
			found = start + (nl - buf) + 1;
			break;
		}
		end = start;
	}
	close(in);
	return found;
}

// The file r->fd is, open for reading (the descriptor written to may be
// write-only), or -1.  Taken while the path still names it: once renamed,
// the path may name another writer's file.
int open_reader(const Rotation *r)
{
	int fd = open(r->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	struct stat st;
	if (fd != -1 && (fstat(fd, &st) == -1 || !is_file(st, r))) {
		close(fd);
		return -1;
	}
	return fd;
}

void account(Rotation *r, const char *data, size_t n)
{
	const char *nl = static_cast<const char *>(memrchr(data, '\n', n));
	if (nl)
		r->line_start = r->size + (nl - data) + 1;
	r->size += off_t(n);
}

// What others appended since we last looked.  When ours ended a line,
// theirs count as one last line begun there: at a rotation they move to
// the new file as a partial line would, and the old file keeps to the
// limit.  A file cut shorter (by an outside rotator) starts afresh.
void learn_size(Rotation *r, off_t size)
{
	if (size == r->size)
		return;
	if (size < r->size || r->line_start != r->size)
		r->line_start = size;
	r->size = size;
}

// What it wrote is accounted for; -1 with errno when it fell short.
ssize_t write_piece(Rotation *r, const char *data, size_t n)
{
	// All of it, unless the file fails us: a full disk ends with the
	// error, never with a silent short write.
	size_t done;
	int rc = fileio_write_all(r->fd, data, n, &done);
	if (done > 0)
		account(r, data, done);
	return rc == -1 ? -1 : ssize_t(done);
}

ssize_t write_plain(int fd, const char *data, size_t n)
{
	return fileio_write_all(fd, data, n) == -1 ? -1 : ssize_t(n);
}

// Copies n bytes from offset of the file open for reading at in to out
// (opened for appending), all of them; -1 with the errno of the call that
// failed.
int copy_tail(int in, off_t offset, int out, off_t n)
{
	size_t block = n < off_t(copy_block) ? size_t(n) : copy_block; // a line is short, as a rule
	char *buf = static_cast<char *>(malloc(block ? block : 1));
	int err = buf ? 0 : ENOMEM;
	while (!err && n > 0) {
		size_t want = n < off_t(block) ? size_t(n) : block;
		ssize_t got = pread(in, buf, want, offset);
		if (got <= 0)
			err = got == 0 ? EIO : errno;
		else if (fileio_write_all(out, buf, size_t(got)) == -1)
			err = errno;
		offset += got;
		n -= got;
	}
	free(buf);
	return err ? diag_fail(err) : 0;
}

// The exclusive lock of every writer and rotator of the file, waited for
// through signals; where the file system has no locks, it goes without.
void lock(int fd)
{
	while (flock(fd, LOCK_EX) == -1 && errno == EINTR) {
	}
}

void unlock(int fd)
{
	int err = errno;
	flock(fd, LOCK_UN);
	errno = err;
}

// A file made in place of another gets its permission bits and, where we
// may, its owner and group (or, failing that, its group alone).
void take_mode_and_owner(int fd, const struct stat &like)
{
	if (fchown(fd, like.st_uid, like.st_gid) == -1 && fchown(fd, uid_t(-1), like.st_gid) == -1) {
		// Ours it stays, with bits no wider than the old file's.
	}
	if (fchmod(fd, like.st_mode & 0777) == -1) {
		// Made with those bits less the umask: narrower, never wider.
	}
}

// Opens the file at the path for writing, made in place of `like` when it
// is not there: made with at most like's permission bits, it is never more
// open than like on its way to like's mode and owner.  The open never
// blocks (a FIFO put at the path has no reader to wait for) and takes only
// a regular file.  The descriptor, or -1 with errno; *st describes it.
int open_file(const Rotation *r, const struct stat &like, struct stat *st)
{
	for (int tries = 0; tries < 3; ++tries) {
		int flags = (r->flags & ~O_CREAT) | O_NONBLOCK | O_NOCTTY;
		int fd = open(r->path, flags);
		bool made = false;
		if (fd == -1 && errno == ENOENT && (r->flags & O_CREAT)) {
			fd = open(r->path, flags | O_CREAT | O_EXCL, like.st_mode & 0777);
			if (fd == -1 && errno == EEXIST)
				continue; // another writer of the file made it meanwhile
			made = fd != -1;
		}
		if (fd == -1)
			return -1;
		int err = fstat(fd, st) == -1 ? errno : S_ISREG(st->st_mode) ? 0 : EINVAL;
		if (err) {
			close(fd);
			return diag_fail(err);
		}
		if (made)
			take_mode_and_owner(fd, like);
		return fd;
	}
	return diag_fail(EEXIST);
}

// fd, locked, is the file to write to from now on: the old one is closed
// (and its lock with it).
void replace_fd(Rotation *r, int fd, const struct stat &st)
{
	close(r->fd);
	r->fd = fd;
	r->dev = st.st_dev;
	r->ino = st.st_ino;
}

bool waiting(const Rotation *r)
{
	return r->failing && r->size < r->retry_at;
}

void note_failure(Rotation *r)
{
	if (!r->failing)
		r->error = errno;
	r->failing = 1;
	r->retry_at = r->size + r->limit;
}

// Takes the file now at the path in place of r->fd, locked.
int reopen(Rotation *r)
{
	struct stat old, st;
	if (fstat(r->fd, &old) == -1)
		return -1;
	int fd = open_file(r, old, &st);
	if (fd == -1)
		return -1;
	lock(fd);
	if (fstat(fd, &st) == -1) {
		int err = errno;
		close(fd);
		return diag_fail(err);
	}
	replace_fd(r, fd, st);
	r->size = st.st_size;
	r->line_start = last_line_start(open_reader(r), st.st_size, r->limit);
	return 0;
}

// With r->fd locked: makes it the file at the path again when it no longer
// is (another writer rotated it, or it was removed or moved aside), and
// learns the size of what is there.  Whether r->fd is the file at the path
// now: only then may it be rotated, for only then does its lock keep every
// other rotator of that path away.
bool follow(Rotation *r)
{
	// Another writer may rotate many times in one write of its own while
	// we wait for each file's lock; only a fuse bounds the chase.
	struct stat st;
	for (int tries = 0; tries < 10000; ++tries) {
		if (stat(r->path, &st) == 0 && is_file(st, r)) {
			learn_size(r, st.st_size);
			return true;
		}
		if (waiting(r))
			break;
		if (reopen(r) == -1) {
			note_failure(r);
			break;
		}
		r->failing = 0;
	}
	if (fstat(r->fd, &st) == 0)
		learn_size(r, st.st_size);
	return false;
}

// FILE.1 ... FILE.count move up one, FILE becomes FILE.1, and a new FILE
// takes its place; the partial last line moves with it when asked.  -1
// with errno, and everything as it was, when that cannot be done.  A line
// that cannot be moved stays where it is, and r->error says why.
int switch_file(Rotation *r, bool move)
{
	struct stat old, st;
	if (fstat(r->fd, &old) == -1)
		return -1;
	int reader = move ? open_reader(r) : -1;
	move = reader != -1;
	size_t room = strlen(r->path) + 5;
	char *from = static_cast<char *>(malloc(room));
	char *to = static_cast<char *>(malloc(room));
	if (!from || !to) {
		free(from);
		free(to);
		return -1;
	}
	int rc = 0;
	for (int i = r->count - 1; i >= 1 && rc == 0; --i) {
		snprintf(from, room, "%s.%d", r->path, i);
		snprintf(to, room, "%s.%d", r->path, i + 1);
		if (rename(from, to) == -1 && errno != ENOENT)
			rc = -1;
	}
	snprintf(to, room, "%s.1", r->path);
	int next = -1;
	if (rc == 0 && rename(r->path, to) == 0) {
		next = open_file(r, old, &st);
		if (next == -1) {
			int err = errno;
			rename(to, r->path); // put it back: the file we have stays FILE
			errno = err;
		}
	}
	int err = errno;
	free(from);
	free(to);
	if (next == -1) {
		if (reader != -1)
			close(reader);
		return diag_fail(err);
	}
	lock(next); // whoever follows waits for the line that moves
	off_t moved = 0;
	if (move) {
		off_t partial = r->size - r->line_start;
		if (copy_tail(reader, r->line_start, next, partial) == 0 &&
		    ftruncate(r->fd, r->line_start) == 0) {
			moved = partial;
		} else {
			r->error = errno;
			if (ftruncate(next, 0) == -1) {
				// What was copied stays in both: better twice than lost.
			}
		}
		close(reader);
	}
	replace_fd(r, next, st);
	r->size = moved;
	r->line_start = 0;
	return 0;
}

// With r->fd locked: writes, rotating first as needed.  Before every
// rotation the descriptor is made the file at the path again (one that
// cannot be is written to as it is, never rotated).
ssize_t write_rotating(Rotation *r, const char *data, size_t n)
{
	size_t done = 0;
	while (n > 0) {
		bool ours = follow(r);
		if (!ours || waiting(r) || r->size + off_t(n) <= r->limit) {
			ssize_t w = write_piece(r, data, n);
			return w < 0 ? -1 : ssize_t(done) + w;
		}
		size_t room = r->limit > r->size ? size_t(r->limit - r->size) : 0;
		size_t fit = room < n ? room : n;
		const char *nl = fit ? static_cast<const char *>(memrchr(data, '\n', fit)) : nullptr;
		size_t head = 0; // what still goes to this file
		bool move = false;
		if (nl) {
			head = size_t(nl - data) + 1;
		} else {
			// The line that is being written: the file's partial last
			// line and what comes of it here.
			off_t partial = r->size - r->line_start;
			const char *end = static_cast<const char *>(memchr(data, '\n', n));
			size_t rest = end ? size_t(end - data) + 1 : n;
			if (partial > 0 && partial + off_t(rest) <= r->limit)
				move = true;
			else if (partial > 0 || r->size == 0)
				head = fit; // longer than a file: cut at the limit
		}
		if (head) {
			ssize_t w = write_piece(r, data, head);
			if (w < 0)
				return -1;
			done += size_t(w);
			data += w;
			n -= size_t(w);
		}
		if (switch_file(r, move) == -1)
			note_failure(r);
		else
			r->failing = 0;
	}
	return ssize_t(done);
}

} // namespace

Rotation *rotate_open(const char *path, int flags, mode_t mode, off_t limit, int count)
{
	int fd = open(path, flags, mode);
	if (fd == -1)
		return nullptr;
	struct stat st;
	if (fstat(fd, &st) == -1) {
		int err = errno;
		close(fd);
		return diag_fail_null(err);
	}
	if (!S_ISREG(st.st_mode))
		limit = 0; // a device, a FIFO or a socket is written as it is
	if (limit > 0) {
		for (Rotation *other = rotated_files; other; other = other->next) {
			if (is_file(st, other)) {
				close(fd);
				++other->users;
				return other;
			}
		}
	}
	Rotation *r = static_cast<Rotation *>(malloc(sizeof(Rotation)));
	char *copy = r ? alloc_strdup(path) : nullptr;
	if (!copy) {
		free(r);
		close(fd);
		return diag_fail_null(ENOMEM);
	}
	*r = Rotation{};
	r->fd = fd;
	r->path = copy;
	r->flags = flags;
	r->limit = limit;
	r->count = count;
	r->dev = st.st_dev;
	r->ino = st.st_ino;
	r->users = 1;
	if (limit > 0) {
		r->size = st.st_size;
		r->line_start = last_line_start(open_reader(r), st.st_size, limit);
		r->next = rotated_files;
		rotated_files = r;
	}
	return r;
}

ssize_t rotate_write(Rotation *r, const char *data, size_t n)
{
	if (r->limit <= 0)
		return write_plain(r->fd, data, n);
	lock(r->fd);
	ssize_t rc = write_rotating(r, data, n);
	unlock(r->fd);
	return rc;
}

void rotate_close(Rotation *r)
{
	if (!r || --r->users > 0)
		return;
	for (Rotation **p = &rotated_files; *p; p = &(*p)->next) {
		if (*p == r) {
			*p = r->next;
			break;
		}
	}
	close(r->fd);
	free(r->path);
	free(r);
}

int rotate_parse(const char *spec, off_t *limit, int *count)
{
	if (!spec || !limit || !count)
		return diag_fail(EINVAL);
	const char *p = spec;
	if (*p < '0' || *p > '9')
		return diag_fail(EINVAL);
	errno = 0;
	char *end = nullptr;
	unsigned long long size = strtoull(p, &end, 10);
	bool too_large = errno == ERANGE;
	int shift = 0;
	switch (*end) {
	case 'k': case 'K': shift = 10; ++end; break;
	case 'm': case 'M': shift = 20; ++end; break;
	case 'g': case 'G': shift = 30; ++end; break;
	default: break;
	}
	long long n = 1;
	if (*end == ',') {
		const char *c = end + 1;
		if (*c < '0' || *c > '9')
			return diag_fail(EINVAL);
		errno = 0;
		n = strtoll(c, &end, 10);
		if (errno == ERANGE)
			n = 0;
	}
	if (*end)
		return diag_fail(EINVAL);
	constexpr unsigned long long largest = (1ULL << 62);
	if (too_large || size > (largest >> shift))
		return diag_fail(EOVERFLOW);
	size <<= shift;
	if (size < static_cast<unsigned long long>(min_limit))
		return diag_fail(ERANGE);
	if (n < 1 || n > rotate_count_max)
		return diag_fail(EDOM);
	*limit = off_t(size);
	*count = int(n);
	return 0;
}

} // namespace sup
