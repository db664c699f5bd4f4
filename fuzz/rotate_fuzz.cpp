// Rotation at line ends: any pieces of any text through a small limit; the
// kept files stay within it, end their lines (or are full with a piece of
// a line longer than a file), and hold exactly the tail of what was
// written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "harness.h"
#include "rotate.h"

namespace {

std::string dir;

std::string read_all(const std::string &path)
{
	std::string text;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		text.append(buf, n);
	fclose(f);
	return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/rotate-fuzz-XXXXXX";
	if (!mkdtemp(tmpl))
		abort();
	dir = tmpl;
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
	std::string path = dir + "/f";
	for (int i = 0; i <= count + 1; ++i)
		unlink((i ? path + "." + std::to_string(i) : path).c_str());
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
	std::string kept;
	for (int i = count; i >= 0; --i) {
		std::string file = read_all(i ? path + "." + std::to_string(i) : path);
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
	return 0;
}
