// Where a chunk of the client's output goes: a copy to our own terminal in
// the foreground, the client output file, and syslog line by line.
#pragma once

#include <cstddef>

#include "rotate.h"

namespace sup {

// The relay's reads of record: at most this many bytes each, and what goes
// to syslog is cut at every one of them.
constexpr size_t relay_read_max = 8192;

// Where one of the client's streams goes besides the foreground copy: its
// output file, written stamped or as it is, and syslog.  Chosen once, when
// the client output files are open (deliver_choose_files).
struct StreamTarget {
	const char *stream;    // "stdout" or "stderr": its syslog trace and our copy
	int terminal;          // our own descriptor for the foreground copy
	const char *file_name; // "client_outfd" or "client_errfd"
	int *file;             // g's descriptor of its output file
	Rotation *rotation = nullptr; // and its rotation; null: no output file
	ssize_t (*write)(Rotation *r, const char *data, size_t n) = nullptr;
	int code = 0;                 // syslog code, 0 for none
	const char *spec = nullptr;   // the syslog spec, for the trace
};

// One stream of client output: where it is read and where it goes.
struct OutputStream {
	int *fd;                 // the descriptor it is read from
	const char *name;        // the descriptor's name in messages
	StreamTarget *target;
	const char *what = nullptr; // what the output file receives, when more than
				    // the target's stream (the trace)
};

// The client's standard output and error on pipes, and both on its
// pseudo-terminal.
extern const OutputStream client_stdout;
extern const OutputStream client_stderr;
extern const OutputStream client_pty;

// Chooses each target's output file, its writer and its syslog code, from
// g, once the client output files are open.
void deliver_choose_files();

// Delivers the n bytes at data (followed by a NUL) everywhere s goes; syslog
// receives every relay_read_max bytes of them as a read of their own.
void deliver(const OutputStream &s, char *data, size_t n);

} // namespace sup
