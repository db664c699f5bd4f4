// The configuration reader and its line parser: any file content.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "dmn.h"
#include "harness.h"
#include "memfs.h"
#include "state.h"

namespace {

struct Line {
	std::string text;
	int lineno;
};

// Kept from input to input, and its strings with it: allocations are
// most of the harness's own time.
struct Reading {
	std::vector<Line> lines;
	size_t count;
	int lines_read; // as the reader counts them: no line number may pass it
};

void collect(void *obj, const char *, char *line, int lineno)
{
	Reading *r = static_cast<Reading *>(obj);
	size_t n = strlen(line);
	if (n == 0 || n >= 8192)
		fuzz::fail("logical line length", std::to_string(n));
	if (strchr(line, '#'))
		fuzz::fail("comment left in a logical line", line);
	if (isspace(static_cast<unsigned char>(line[n - 1])))
		fuzz::fail("trailing white space left", line);
	if (r->count > 0 && lineno <= r->lines[r->count - 1].lineno)
		fuzz::fail("line numbers must grow", std::to_string(lineno));
	if (lineno < 1 || lineno > r->lines_read)
		fuzz::fail("line number out of range", std::to_string(lineno));
	if (r->count == r->lines.size())
		r->lines.emplace_back();
	Line &kept = r->lines[r->count++];
	kept.text.assign(line, n + 1); // with its NUL: the parser's copy
	kept.lineno = lineno;
}

// The lines the reader takes from the file, as fgets() into its 8192-byte
// buffer gives them: a line longer than 8191 characters arrives in pieces,
// and each piece counts as a line.
int lines_read(const uint8_t *data, size_t size)
{
	int lines = 0;
	for (size_t at = 0; at < size; ++lines) {
		const void *nl = memchr(data + at, '\n', size - at);
		size_t end = nl ? size_t(static_cast<const uint8_t *>(nl) - data) + 1 : size;
		at = end - at > 8191 ? at + 8191 : end;
	}
	return lines;
}

void release_entry(void *item)
{
	auto *entry = static_cast<sup::ConfigEntry *>(item);
	free(entry->name);
	sup::seq_release(entry->options);
	free(entry);
}

void check_entries(sup::Seq *entries)
{
	for (size_t i = 0; i < entries->length; ++i) {
		auto *entry = static_cast<sup::ConfigEntry *>(entries->items[i]);
		size_t n = strlen(entry->name);
		if (n == 0 || n > 511)
			fuzz::fail("entry name length", std::to_string(n));
		for (size_t j = 0; j < entry->options->length; ++j) {
			auto *option = static_cast<const char *>(entry->options->items[j]);
			if (strncmp(option, "--", 2) != 0)
				fuzz::fail("option item without its dashes", option);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// Files whose assignments double a value cost a hundred times an
	// ordinary one, up to the limit of environment_overgrown().
	fuzz::add_flag(argc, argv, "-entropic_scale_per_exec_time=1");
	// Room for a line past the reader's 8192-byte buffer and more (every
	// limit of a line is below it): longer files only add lines.
	fuzz::add_flag(argc, argv, "-max_len=10240");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	// The file lives in memory (memfs.h).
	fuzz::memfs::clear();
	fuzz::memfs::write_file("daemon.conf", data, size);
	std::string path = std::string(fuzz::memfs::dir) + "/daemon.conf";

	static Reading reading;
	reading.count = 0;
	reading.lines_read = lines_read(data, size);
	if (!sup::dmn_read_config(path.c_str(), &reading, collect)) {
		// Only a logical line too long for its 8192-byte buffer makes it
		// give up, and that takes a file at least as long.
		if (size < 8192)
			fuzz::fail("reader gave up on a short file");
	}

	// Variables are expanded for root only in idiot mode: try both.
	sup::g.idiot = size & 1;
	sup::Seq *entries = sup::seq_create(release_entry);
	for (size_t i = 0; i < reading.count; ++i) {
		Line &line = reading.lines[i];
		if (fuzz::environment_overgrown())
			break;
		// The parser may modify its line (its own copy); a syntax error
		// ends the process, and with it the file.
		if (!fuzz::survives([&] {
			    sup::config_parse(entries, "fuzz.conf", line.text.data(), line.lineno);
		    }))
			break;
	}
	check_entries(entries);
	sup::seq_release(entries);
	fuzz::restore_environment();
	fuzz::memfs::clear();
	return 0;
}
