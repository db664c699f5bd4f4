// A directory held in memory, for targets whose code works on files (the
// rotation renames, opens, truncates and appends several times per input).
// Linked with --wrap for the calls below, a path inside memfs::dir and a
// descriptor opened there work on files in memory; every other path and
// descriptor reaches the system as before.  No disk, no system call.
//
// open, close, read, pread, write, lseek, ftruncate, fstat, stat, lstat,
// rename, unlink, flock, fchmod, fchown and fopen (a stream over such a
// descriptor) behave as on a local file
// system for regular files in one flat directory: O_APPEND, O_CREAT,
// O_EXCL and O_TRUNC, the access mode, the umask, link counts that reach 0
// when a name goes while a descriptor stays open, a rename over an existing
// name, and flock() locks that conflict between descriptors (a lock that
// would wait forever for this same process fails the input).
#pragma once

#include <string>
#include <vector>

namespace fuzz::memfs {

constexpr const char *dir = "/fuzz-memfs";

// No files and no descriptors: what an earlier input left is gone.
void clear();

// The names in the directory, sorted.
std::vector<std::string> names();

// Makes the file called name hold the size bytes at data.
void write_file(const std::string &name, const void *data, size_t size);

// Whether there is a file called name; its content at *content (unless null).
bool read_file(const std::string &name, std::string *content);

// Descriptors into the directory still open.
int open_descriptors();

} // namespace fuzz::memfs
