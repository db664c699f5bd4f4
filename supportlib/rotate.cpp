#include "rotate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag_fail.h"

namespace sup {

namespace {

constexpr off_t min_limit = 1024;
constexpr size_t copy_block = 65536;

// Where the last line of the file's last limit + 1 bytes starts (the size
// when the file ends a line); older than that, the line is too long to
// move anyway.  The file is read through a descriptor of its own: the one
// written to may be open for writing only.
off_t last_line_start(const char *path, off_t size, off_t limit)
{
	off_t floor = size > limit + 1 ? size - limit - 1 : 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return floor;
	char buf[4096];
	off_t end = size;
	off_t found = floor;
	while (end > floor) {
		off_t start = end - off_t(sizeof buf) > floor ? end - off_t(sizeof buf) : floor;
		ssize_t n = pread(fd, buf, size_t(end - start), start);
		if (n <= 0)
			break;
		const char *nl = static_cast<const char *>(memrchr(buf, '\n', size_t(n)));
		if (nl) {
			found = start + (nl - buf) + 1;
			break;
		}
		end = start;
	}
	close(fd);
	return found;
}

void account(Rotation *r, const char *data, size_t n)
{
	const char *nl = static_cast<const char *>(memrchr(data, '\n', n));
	if (nl)
		r->line_start = r->size + (nl - data) + 1;
	r->size += off_t(n);
}

// All of it, unless the file fails us: a full disk ends with the error,
// never with a silent short write.  *done says how much was written.
int write_all(int fd, const char *data, size_t n, size_t *done)
{
	*done = 0;
	while (*done < n) {
		ssize_t w = write(fd, data + *done, n - *done);
		if (w > 0)
			*done += size_t(w);
		else if (w == -1 && errno == EINTR)
			continue;
		else
			return w == 0 ? diag_fail(EIO) : -1;
	}
	return 0;
}

// What it wrote is accounted for; -1 with errno when it fell short.
ssize_t write_piece(Rotation *r, int fd, const char *data, size_t n)
{
	size_t done;
	int rc = write_all(fd, data, n, &done);
	if (done > 0)
		account(r, data, done);
	return rc == -1 ? -1 : ssize_t(done);
}

ssize_t write_plain(int fd, const char *data, size_t n)
{
	size_t done;
	return write_all(fd, data, n, &done) == -1 ? -1 : ssize_t(done);
}

// Copies n bytes from offset of the file at path to out (opened for
// appending).
int copy_tail(const char *path, off_t offset, int out, off_t n)
{
	int in = open(path, O_RDONLY | O_CLOEXEC);
	if (in == -1)
		return -1;
	char *buf = static_cast<char *>(malloc(copy_block));
	if (!buf) {
		close(in);
		return -1;
	}
	while (n > 0) {
		size_t want = n < off_t(copy_block) ? size_t(n) : copy_block;
		ssize_t got = pread(in, buf, want, offset);
		if (got <= 0 || write(out, buf, size_t(got)) != got) {
			int err = got == 0 ? EIO : errno;
			free(buf);
			close(in);
			return diag_fail(err);
		}
		offset += got;
		n -= got;
	}
	free(buf);
	close(in);
	return 0;
}

// FILE.1 ... FILE.count move up one, FILE becomes FILE.1, and a new FILE
// takes its place; the partial last line moves with it when asked.  -1
// with errno, and everything as it was, when that cannot be done.
int switch_file(Rotation *r, int *fd, bool move)
{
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
		next = open(r->path, r->flags, r->mode);
		if (next == -1) {
			int err = errno;
			rename(to, r->path); // put it back: the file we have stays FILE
			errno = err;
		}
	}
	int err = errno;
	free(from);
	if (next == -1) {
		free(to);
		return diag_fail(err);
	}
	off_t moved = 0;
	if (move) {
		off_t partial = r->size - r->line_start;
		if (copy_tail(to, r->line_start, next, partial) == 0 &&
		    ftruncate(*fd, r->line_start) == 0)
			moved = partial;
		else if (ftruncate(next, 0) == -1) // the line stays where it is
			moved = 0;
	}
	free(to);
	close(*fd);
	*fd = next;
	r->size = moved;
	r->line_start = 0;
	return 0;
}

void note_failure(Rotation *r)
{
	if (!r->failing)
		r->error = errno;
	r->failing = 1;
	r->retry_at = r->size + r->limit;
}

} // namespace

int rotate_open(Rotation *r, int *fd, const char *path, int flags, mode_t mode,
		off_t limit, int count)
{
	*r = Rotation{};
	r->path = path;
	r->flags = flags;
	r->mode = mode;
	r->limit = limit;
	r->count = count;
	r->owner = getpid();
	*fd = open(path, flags, mode);
	if (*fd == -1)
		return -1;
	struct stat st;
	if (limit > 0 && fstat(*fd, &st) == 0) {
		r->size = st.st_size;
		r->line_start = last_line_start(path, st.st_size, limit);
	}
	return 0;
}

ssize_t rotate_write(Rotation *r, int *fd, const char *data, size_t n)
{
	if (r->limit <= 0)
		return write_plain(*fd, data, n);
	struct stat st;
	if (r->shared && fstat(*fd, &st) == 0 && st.st_size != r->size) {
		// Others add whole lines.  When ours ended a line, theirs count as
		// one last line begun there: at a rotation they move to the new
		// file as a partial line would, and the old file keeps to the limit.
		if (st.st_size < r->size || r->line_start != r->size)
			r->line_start = st.st_size;
		r->size = st.st_size;
	}
	if (r->size + off_t(n) > r->limit && getpid() != r->owner)
		return write_plain(*fd, data, n); // not ours to rotate
	size_t done = 0;
	while (n > 0) {
		bool waiting = r->failing && r->size < r->retry_at;
		if (waiting || r->size + off_t(n) <= r->limit) {
			ssize_t w = write_piece(r, *fd, data, n);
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
			ssize_t w = write_piece(r, *fd, data, head);
			if (w < 0)
				return -1;
			done += size_t(w);
			data += w;
			n -= size_t(w);
		}
		if (switch_file(r, fd, move) == -1)
			note_failure(r);
		else
			r->failing = 0;
	}
	return ssize_t(done);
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
