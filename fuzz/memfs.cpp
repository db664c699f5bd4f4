/*
 * Keeps one flat directory of files in memory and sends calls on any other path or descriptor to
 * the system. A path is sorted by where() and a descriptor by its number; the wrapped calls then
 * work on three shared pieces of state: the names, the open descriptors and the files both refer
 * to. A file lives as long as a name or a descriptor holds it, so unlinking or replacing an open
 * one behaves as on a real file system. Nothing here locks, so calls must come from one thread at
 * a time.
 */
#include "memfs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

extern "C" FILE *__real_fopen(const char *path, const char *mode);
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_close(int fd);
extern "C" ssize_t __real_read(int fd, void *buf, size_t n);
extern "C" ssize_t __real_pread(int fd, void *buf, size_t n, off_t offset);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" off_t __real_lseek(int fd, off_t offset, int whence);
extern "C" int __real_ftruncate(int fd, off_t length);
extern "C" int __real_fstat(int fd, struct stat *st);
extern "C" int __real_stat(const char *path, struct stat *st);
extern "C" int __real_lstat(const char *path, struct stat *st);
extern "C" int __real_rename(const char *from, const char *to);
extern "C" int __real_unlink(const char *path);
extern "C" int __real_flock(int fd, int operation);
extern "C" int __real_fchmod(int fd, mode_t mode);
extern "C" int __real_fchown(int fd, uid_t uid, gid_t gid);

namespace {

// Far above any descriptor the process opens for real.
constexpr int first_fd = 1 << 20;
constexpr dev_t device = 0xf022;

// Content and attributes, shared by a name and all descriptors open on it: a write through one
// descriptor is seen at once through the others.
struct File {
	std::string data;
	mode_t mode;
	uid_t uid;
	gid_t gid;
	ino_t ino;
	// Falls to 0 when the name goes, which fstat() still shows through an open descriptor.
	nlink_t links;
};

struct Entry {
	std::string name;
	std::shared_ptr<File> file;
};

// Offset and lock belong to one open() call, so two descriptors on the same file move and lock
// independently.
struct Descriptor {
	std::shared_ptr<File> file; // null: the slot is free
	int flags;
	off_t offset;
	int lock; // 0, LOCK_SH or LOCK_EX
};

// A handful of names and descriptors at a time: plain arrays, compared by
// hand (the sanitizers' memcmp and strcmp hooks cost more than the search).
std::vector<Entry> entries;
// A slot's index is part of its descriptor number, so closing empties the slot and never shifts
// the others.
std::vector<Descriptor> descriptors; // the descriptor first_fd + index
// The directory itself reports inode 0. clear() does not reset this, so a later file is never
// taken for an earlier one by its number.
ino_t next_ino = 1;

bool same(const std::string &a, const char *b)
{
	size_t i = 0;
	for (; i < a.size(); ++i)
		if (a[i] != b[i])
			return false;
	return b[i] == '\0';
}

enum class Where { outside, directory, inside, below };

// Whether path names the directory, a name in it (*name points to it), or
// something below a name (no such file: the directory is flat).
Where where(const char *path, const char **name)
{
	if (!path)
		return Where::outside;
	const char *d = fuzz::memfs::dir, *p = path;
	while (*d && *d == *p)
		++d, ++p;
	// After the prefix must come the end or a slash: were the directory "/m", then "/mx" would be
	// outside it.
	if (*d || (*p && *p != '/'))
		return Where::outside;
	if (!*p || !p[1])
		return Where::directory;
	*name = ++p;
	for (; *p; ++p)
		if (*p == '/')
			return Where::below;
	const char *n = *name;
	// "." and ".." are answered as the directory itself, so neither can become a file's name.
	if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
		return Where::directory;
	return Where::inside;
}

int fail(int err)
{
	errno = err;
	return -1;
}

// A call on a path: the system's outside the directory, dir() for the
// directory itself, ours(name) for a name in it.
template <class Real, class Ours, class Dir>
int on_path(const char *path, Real real, Ours ours, Dir dir)
{
	const char *name = nullptr;
	switch (where(path, &name)) {
	case Where::outside:
		return real();
	case Where::directory:
		return dir();
	case Where::below:
		return fail(ENOTDIR);
	case Where::inside:
		break;
	}
	return ours(name);
}

// The pointer holds only until a name is added or dropped, as either may move the entries.
Entry *entry(const char *name)
{
	for (Entry &e : entries)
		if (same(e.name, name))
			return &e;
	return nullptr;
}

Descriptor *descriptor(int fd)
{
	size_t i = size_t(fd - first_fd);
	// A free slot counts as not open, so a closed descriptor gives EBADF until open_in() reuses
	// its number.
	if (fd < first_fd || i >= descriptors.size() || !descriptors[i].file)
		return nullptr;
	return &descriptors[i];
}

// A call on a descriptor: the system's for one it opened, ours(d) for one
// open in memory, EBADF for one that is not.
template <class Real, class Ours>
auto on_fd(int fd, Real real, Ours ours) -> decltype(real())
{
	// Negative numbers go to the system too, which sets errno for them.
	if (fd < first_fd)
		return real();
	Descriptor *d = descriptor(fd);
	if (!d)
		return fail(EBADF);
	return ours(*d);
}

bool may_read(const Descriptor &d)
{
	// The access mode is a field of values, not single bits, and O_RDONLY is 0, so it has to be
	// masked and compared.
	return (d.flags & O_ACCMODE) != O_WRONLY;
}

bool may_write(const Descriptor &d)
{
	return (d.flags & O_ACCMODE) != O_RDONLY;
}

mode_t process_umask()
{
	static mode_t mask = [] {
		// The mask can be read only by setting another, so it is put straight back. This happens
		// once, on first use.
		mode_t m = umask(0);
		umask(m);
		return m;
	}();
	return mask;
}

void fill_stat(const File &f, struct stat *st)
{
	*st = {};
	st->st_dev = device;
	st->st_ino = f.ino;
	st->st_mode = S_IFREG | f.mode;
	st->st_nlink = f.links;
	st->st_uid = f.uid;
	st->st_gid = f.gid;
	st->st_size = off_t(f.data.size());
	st->st_blksize = 4096;
	// Blocks are counted in units of 512 bytes, rounded up: 513 bytes take 2.
	st->st_blocks = (st->st_size + 511) / 512;
}

void fill_directory_stat(struct stat *st)
{
	*st = {};
	st->st_dev = device;
	st->st_ino = 0;
	st->st_mode = S_IFDIR | 0755;
	st->st_nlink = 2;
	st->st_blksize = 4096;
}

int stat_in(const char *path, struct stat *st, int (*real)(const char *, struct stat *))
{
	// Both stat() and lstat() come here, differing only in the system call for outside paths: no
	// symbolic links exist in memory.
	return on_path(
		path, [&] { return real(path, st); },
		[&](const char *name) {
			Entry *e = entry(name);
			if (!e)
				return fail(ENOENT);
			fill_stat(*e->file, st);
			return 0;
		},
		[&] {
			fill_directory_stat(st);
			return 0;
		});
}

int open_in(const char *name, int flags, mode_t mode)
{
	std::shared_ptr<File> file;
	if (Entry *e = entry(name)) {
		// O_EXCL makes creation fail on an existing name, which lock files and temporary names
		// rely on.
		if ((flags & O_CREAT) && (flags & O_EXCL))
			return fail(EEXIST);
		file = e->file;
	} else {
		if (!(flags & O_CREAT))
			return fail(ENOENT);
		static const uid_t uid = geteuid();
		static const gid_t gid = getegid();
		// The mode counts only at creation: 0666 under a umask of 022 gives 0644.
		file = std::make_shared<File>(
			File{{}, mode & 07777 & ~process_umask(), uid, gid, next_ino++, 1});
		entries.push_back(Entry{name, file});
	}
	if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
		file->data.clear();
	// The lowest free slot is taken, as the system hands out its lowest free number.
	size_t i = 0;
	while (i < descriptors.size() && descriptors[i].file)
		++i;
	if (i == descriptors.size())
		descriptors.emplace_back();
	descriptors[i] = Descriptor{file, flags, 0, 0};
	return first_fd + int(i);
}

// The name goes; the file stays while a descriptor holds it.
void drop(Entry *e)
{
	// Counted down first, while e still points to this file: the last entry then moves into its
	// place, which changes the order of names.
	--e->file->links;
	*e = std::move(entries.back());
	entries.pop_back();
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n);
extern "C" int __wrap_close(int fd);

namespace fuzz::memfs {

void clear()
{
	// Files held by neither list any longer are freed here; descriptors left open by the previous
	// input become invalid.
	entries.clear();
	descriptors.clear();
}

std::vector<std::string> names()
{
	std::vector<std::string> all;
	for (Entry &e : entries)
		all.push_back(e.name);
	// Dropping a name reorders the entries, so sorting makes the result independent of history.
	std::sort(all.begin(), all.end());
	return all;
}

void write_file(const std::string &name, const void *data, size_t size)
{
	// Takes a bare name, not a path. An existing file keeps its mode and owner and loses its
	// content.
	int fd = open_in(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd == -1 || __wrap_write(fd, data, size) != ssize_t(size) || __wrap_close(fd) == -1)
		fuzz::fail("memfs: cannot write", name);
}

bool read_file(const std::string &name, std::string *content)
{
	Entry *e = entry(name.c_str());
	if (!e)
		return false;
	// A null content asks only whether the name exists.
	if (content)
		*content = e->file->data;
	return true;
}

int open_descriptors()
{
	int n = 0;
	for (Descriptor &d : descriptors)
		n += d.file != nullptr;
	return n;
}

} // namespace fuzz::memfs

extern "C" int __wrap_open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	// The third argument may be read only when the flags promise one. O_TMPFILE consists of
	// several bits, one shared with O_DIRECTORY, so all must match.
	if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list args;
		va_start(args, flags);
		mode = mode_t(va_arg(args, int));
		va_end(args);
	}
	return on_path(
		path, [&] { return __real_open(path, flags, mode); },
		[&](const char *name) { return open_in(name, flags, mode); },
		[] { return fail(EISDIR); });
}

extern "C" int __wrap_close(int fd)
{
	return on_fd(
		fd, [&] { return __real_close(fd); },
		[](Descriptor &d) {
			// Gives up the lock along with the slot, and frees the file if its name is already
			// gone.
			d = Descriptor{};
			return 0;
		});
}

extern "C" ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t offset)
{
	return on_fd(
		fd, [&] { return __real_pread(fd, buf, n, offset); },
		[&](Descriptor &d) -> ssize_t {
			if (!may_read(d))
				return fail(EBADF);
			if (offset < 0)
				return fail(EINVAL);
			const std::string &data = d.file->data;
			if (size_t(offset) >= data.size())
				return 0;
			// With 10 bytes of data, 5 asked for at offset 7 give 3.
			size_t got = std::min(n, data.size() - size_t(offset));
			memcpy(buf, data.data() + offset, got);
			return ssize_t(got);
		});
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	return on_fd(
		fd, [&] { return __real_read(fd, buf, n); },
		[&](Descriptor &d) {
			// Access and range checks are left to pread; the offset moves only by what was really
			// read.
			ssize_t got = __wrap_pread(fd, buf, n, d.offset);
			if (got > 0)
				d.offset += got;
			return got;
		});
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	return on_fd(
		fd, [&] { return __real_write(fd, buf, n); },
		[&](Descriptor &d) -> ssize_t {
			if (!may_write(d))
				return fail(EBADF);
			std::string &data = d.file->data;
			// Before every write, so that appends through several descriptors never overwrite each
			// other.
			if (d.flags & O_APPEND)
				d.offset = off_t(data.size());
			size_t at = size_t(d.offset);
			// A gap left by seeking past the end reads as zeros: 2 bytes written at offset 5 of a
			// 3-byte file make it 7 long, with bytes 3 and 4 zero.
			if (data.size() < at + n)
				data.resize(at + n, '\0');
			memcpy(data.data() + at, buf, n);
			d.offset += off_t(n);
			return ssize_t(n);
		});
}

extern "C" off_t __wrap_lseek(int fd, off_t offset, int whence)
{
	return on_fd(
		fd, [&] { return __real_lseek(fd, offset, whence); },
		[&](Descriptor &d) -> off_t {
			off_t base = whence == SEEK_SET   ? 0
				     : whence == SEEK_CUR ? d.offset
				     : whence == SEEK_END ? off_t(d.file->data.size())
							  : -1;
			// An unknown whence arrives here as -1. Past the end is allowed, before the start is
			// not: at size 10, SEEK_END with -4 gives 6, with -11 EINVAL.
			if (base < 0 || base + offset < 0)
				return fail(EINVAL);
			d.offset = base + offset;
			return d.offset;
		});
}

extern "C" int __wrap_ftruncate(int fd, off_t length)
{
	return on_fd(
		fd, [&] { return __real_ftruncate(fd, length); },
		[&](Descriptor &d) {
			if (!may_write(d) || length < 0)
				return fail(EINVAL);
			// Longer files are filled with zeros. Offsets stay where they are, even beyond the new
			// end.
			d.file->data.resize(size_t(length), '\0');
			return 0;
		});
}

extern "C" int __wrap_fstat(int fd, struct stat *st)
{
	return on_fd(
		fd, [&] { return __real_fstat(fd, st); },
		[&](Descriptor &d) {
			fill_stat(*d.file, st);
			return 0;
		});
}

extern "C" int __wrap_stat(const char *path, struct stat *st)
{
	return stat_in(path, st, __real_stat);
}

extern "C" int __wrap_lstat(const char *path, struct stat *st)
{
	return stat_in(path, st, __real_lstat);
}

extern "C" int __wrap_rename(const char *from, const char *to)
{
	const char *a = nullptr, *b = nullptr;
	Where wa = where(from, &a), wb = where(to, &b);
	if (wa == Where::outside && wb == Where::outside)
		return __real_rename(from, to);
	// Memory and disk act as two file systems, between which a rename is impossible.
	if (wa == Where::outside || wb == Where::outside)
		return fail(EXDEV);
	if (wa == Where::below || wb == Where::below)
		return fail(ENOTDIR);
	if (wa == Where::directory || wb == Where::directory)
		return fail(EBUSY);
	Entry *e = entry(a);
	if (!e)
		return fail(ENOENT);
	Entry *old = entry(b);
	// Renaming a file to itself succeeds and must not reach drop(), which would delete it.
	if (old == e || (old && old->file == e->file))
		return 0;
	// Must come before drop(), which may move this entry into the old one's slot and leave e
	// pointing at nothing. Two entries share the name only between these steps.
	e->name = b;
	if (old)
		drop(old);
	return 0;
}

extern "C" int __wrap_unlink(const char *path)
{
	return on_path(
		path, [&] { return __real_unlink(path); },
		[](const char *name) {
			Entry *e = entry(name);
			if (!e)
				return fail(ENOENT);
			drop(e);
			return 0;
		},
		[] { return fail(EISDIR); });
}

extern "C" int __wrap_flock(int fd, int operation)
{
	return on_fd(
		fd, [&] { return __real_flock(fd, operation); },
		[&](Descriptor &d) {
			// LOCK_NB only says what to do on conflict, so it is taken off before the kinds are
			// compared.
			int want = operation & ~LOCK_NB;
			if (want == LOCK_UN) {
				d.lock = 0;
				return 0;
			}
			if (want != LOCK_SH && want != LOCK_EX)
				return fail(EINVAL);
			for (Descriptor &other : descriptors) {
				// Shared locks coexist; an exclusive one on either side conflicts. The
				// descriptor's own lock is left out, so it can change from shared to exclusive.
				bool conflict = &other != &d && other.file == d.file && other.lock &&
						(other.lock == LOCK_EX || want == LOCK_EX);
				if (!conflict)
					continue;
				if (operation & LOCK_NB)
					return fail(EWOULDBLOCK);
				// No other process can see these files, so waiting could never end: the input is
				// reported instead of hanging the fuzzer.
				fuzz::fail("flock() would wait forever for a lock this process holds");
			}
			d.lock = want;
			return 0;
		});
}

extern "C" int __wrap_fchmod(int fd, mode_t mode)
{
	return on_fd(
		fd, [&] { return __real_fchmod(fd, mode); },
		[&](Descriptor &d) {
			// Only permission and set-id bits are kept; fill_stat() adds the file type.
			d.file->mode = mode & 07777;
			return 0;
		});
}

extern "C" int __wrap_fchown(int fd, uid_t uid, gid_t gid)
{
	return on_fd(
		fd, [&] { return __real_fchown(fd, uid, gid); },
		[&](Descriptor &d) {
			// An id of -1 means leave it as it is, as in the system call.
			if (uid != uid_t(-1))
				d.file->uid = uid;
			if (gid != gid_t(-1))
				d.file->gid = gid;
			return 0;
		});
}

// A stream over a descriptor in memory, for the code that reads its files
// through stdio.
namespace {

ssize_t stream_read(void *cookie, char *buf, size_t n)
{
	// The cookie is the descriptor number itself in a pointer's clothing, never to be
	// dereferenced.
	return __wrap_read(int(intptr_t(cookie)), buf, n);
}

ssize_t stream_write(void *cookie, const char *buf, size_t n)
{
	return __wrap_write(int(intptr_t(cookie)), buf, n);
}

int stream_seek(void *cookie, off64_t *offset, int whence)
{
	// stdio passes the wanted offset in and expects the resulting position back through the same
	// pointer, with 0 for success.
	off_t at = __wrap_lseek(int(intptr_t(cookie)), off_t(*offset), whence);
	if (at == -1)
		return -1;
	*offset = at;
	return 0;
}

int stream_close(void *cookie)
{
	return __wrap_close(int(intptr_t(cookie)));
}

} // namespace

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
	const char *name = nullptr;
	if (where(path, &name) == Where::outside)
		return __real_fopen(path, mode);
	// The plus may follow a "b", as in "rb+", so the whole mode is searched.
	bool plus = strchr(mode, '+') != nullptr;
	int flags = mode[0] == 'r' ? (plus ? O_RDWR : O_RDONLY)
		    : mode[0] == 'w' ? (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC
		    : mode[0] == 'a' ? (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND
				     : -1;
	if (flags == -1) {
		errno = EINVAL;
		return nullptr;
	}
	int fd = __wrap_open(path, flags, 0666);
	if (fd == -1)
		return nullptr;
	// The kernel does not know these descriptors, so an ordinary stream on one would fail; this
	// one calls back into the functions above. Closing the stream closes the descriptor.
	FILE *f = fopencookie(reinterpret_cast<void *>(intptr_t(fd)), mode,
			      {stream_read, stream_write, stream_seek, stream_close});
	// Without a stream nothing else would close the descriptor, and open_descriptors() would keep
	// counting it.
	if (!f)
		__wrap_close(fd);
	return f;
}
