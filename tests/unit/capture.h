// Test helpers: a message channel that collects what it is sent, and a way
// to run code that ends the process in a child and look at what it left.
#pragma once

#include <functional>
#include <string>

#include "chan.h"

namespace test {

struct Sink {
	std::string text;
	int writes = 0;
	int releases = 0;
};

// A heap channel (chan_destroy frees it) that appends to sink.
sup::MessageChannel *sink_channel(Sink *sink);

struct ChildResult {
	int status = -1;     // exit status, or 128 + signal
	std::string out;     // what descriptor 1 received
	std::string err;     // what descriptor 2 received
};

// Runs fn in a forked child whose descriptors 1 and 2 go to files and whose
// destinations are the defaults on them; a return from fn exits 0.
ChildResult run_child(const std::function<void()> &fn);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, int mode = 0644);

// A fresh directory that only root can write, all the way up (under /run),
// removed with everything in it by the destructor.
struct SafeDir {
	std::string path;
	SafeDir();
	~SafeDir();
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A child process that holds path as its locked pidfile until ended.
struct PidfileHolder {
	int pid = -1; // -1 when the pidfile could not be taken

	explicit PidfileHolder(const std::string &path);
	~PidfileHolder();
	// Ends the holder and returns how it ended (its wait status).
	int end(int signo = 9);
};

} // namespace test
