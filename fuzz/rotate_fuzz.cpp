// Rotation at line ends: any pieces of any text through a small limit; the
// kept files stay within it, end their lines (or are full with a piece of
// a line longer than a file), hold exactly the tail of what was written,
// keep their mode, and are no more than the count.
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "harness.h"
#include "memfs.h"
#include "rotate.h"

namespace {

std::string name_of(int i)
{
	return i ? "f." + std::to_string(i) : "f";
}

mode_t mode_of(const std::string &name)
{
	struct stat st;
	std::string path = std::string(fuzz::memfs::dir) + "/" + name;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// What the open below asks for, less the umask: every file keeps it.
mode_t created_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0644 & ~mask;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// With a limit below 48 bytes and at most 4 old files, what the
	// rotation can come to is reached within a few hundred bytes (1 KiB
	// holds pieces of any length and a dozen rotations): longer inputs
	// only cost time, a rotation for every few bytes.
	fuzz::add_flag(argc, argv, "-max_len=1024");
	fuzz::add_flag(argc, argv, "-entropic_scale_per_exec_time=1");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	fuzz::quiet_destinations();
	// The first byte: the limit (from 8 bytes) and the count; then pieces,
	// each a length byte and that many bytes of text ('\n' from '|').
	off_t limit = 8 + data[0] % 40;
	int count = 1 + data[1] % 4;
	// The files live in memory (memfs.h): the rotation's renames, opens
	// and truncations cost no system call.
	fuzz::memfs::clear();
	std::string path = std::string(fuzz::memfs::dir) + "/" + name_of(0);
	sup::Rotation *r = sup::rotate_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644,
					    limit, count);
	if (!r)
		fuzz::fail("open");
	std::string written;
	for (size_t i = 2; i < size;) {
		size_t n = data[i++];
		std::string piece;
		for (; n > 0 && i < size; --n, ++i)
			piece += data[i] == '|' ? '\n' : char(data[i]);
		if (piece.empty())
			continue;
		if (sup::rotate_write(r, piece.data(), piece.size()) != ssize_t(piece.size()))
			fuzz::fail("short write", piece);
		written += piece;
	}
	sup::rotate_close(r);
	if (fuzz::memfs::open_descriptors() != 0)
		fuzz::fail("a descriptor left open");
	for (const std::string &name : fuzz::memfs::names()) {
		bool kept_name = name == name_of(0);
		for (int i = 1; i <= count; ++i)
			kept_name = kept_name || name == name_of(i);
		if (!kept_name)
			fuzz::fail("a file beyond the count kept", name);
	}
	if (!fuzz::memfs::read_file(name_of(0), nullptr))
		fuzz::fail("no file at the path");
	std::string kept;
	for (int i = count; i >= 0; --i) {
		std::string file;
		if (fuzz::memfs::read_file(name_of(i), &file) && mode_of(name_of(i)) != created_mode())
			fuzz::fail("a file of another mode", name_of(i));
		if (off_t(file.size()) > limit)
			fuzz::fail("a file past the limit", file);
		bool ends_line = !file.empty() && file.back() == '\n';
		if (i > 0 && !file.empty() && !ends_line && off_t(file.size()) < limit)
			fuzz::fail("a rotated file that ends inside a line, not full", file);
		kept += file;
	}
	if (kept.size() > written.size() ||
	    written.compare(written.size() - kept.size(), kept.size(), kept) != 0)
		fuzz::fail("the kept files are not the tail of what was written", kept);
	fuzz::memfs::clear(); // what it holds is freed within the input: no leak to look for
	return 0;
}
