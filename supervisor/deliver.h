// Where a chunk of the client's output goes: a copy to our own terminal in
// the foreground, the client output file, and syslog line by line.
#pragma once

#include <cstddef>

#include "rotate.h"

namespace sup {

// The relay's reads of record: at most this many bytes each, and what goes
// to syslog is cut at every one of them.
constexpr size_t relay_read_max = 8192;

// One stream of client output and its destinations, as fields of g.
struct OutputStream {
	int *fd;               // the descriptor it is read from
	const char *name;      // the descriptor's name in messages
	const char *stream;    // "stdout" or "stderr": its syslog trace and our copy
	const char *what;      // what the output file receives, for the trace
	int terminal;          // our own descriptor for the foreground copy
	const char *file_name; // "client_outfd" or "client_errfd"
	int *file;             // its output file's descriptor
	Rotation **rotation;   // and rotation
	const int *code;       // syslog code, 0 for none
	char *const *spec;
};

// The client's standard output and error on pipes, and both on its
// pseudo-terminal.
extern const OutputStream client_stdout;
extern const OutputStream client_stderr;
extern const OutputStream client_pty;

// Delivers the n bytes at data (followed by a NUL) everywhere s goes; syslog
// receives every relay_read_max bytes of them as a read of their own.
void deliver(const OutputStream &s, char *data, size_t n);

} // namespace sup
