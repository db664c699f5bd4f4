// The supervisor's last stage: start the client and relay its output (and,
// in the foreground, our input) until it ends; then reap, and respawn or
// exit.
#pragma once

#include <cstddef>

#include "deliver.h"
#include "waitset.h"

namespace sup {

// Where no debug trace shows the reads, and the order in which no
// destination receives the client's output can change by it (each stream
// to files or a terminal of its own, or just one stream), the client's
// output is read up to this much at once: a client that writes fast costs
// fewer passes, and what syslog receives is cut as reads of relay_read_max
// would cut it (deliver).  The buffer's pages are resident only once that
// much came at once.
constexpr size_t relay_bulk_max = 64 * 1024;

// Standard input read but not yet taken by the client.  While it holds
// data, standard input is not read, so nothing ever waits on a full client
// input.
struct PendingInput {
	char data[relay_read_max];
	size_t start = 0;
	size_t end = 0;
	bool eof_char = false; // the end-of-file character sent to a terminal
};

// What the relay keeps from pass to pass: one record, apart from g (whose
// initial values put it among the program's data) so that its buffers
// take no resident pages until data flows.
struct RelayState {
	char buffer[relay_bulk_max + 1]; // one read per pass, one byte more for a NUL
	PendingInput pending;
	int drain_passes = 0;       // passes since a stop or restart found the client ended
	bool streams_meet = false;  // both streams reach one destination: reads of record
	WaitSet wait{};             // what this pass waits for
};

extern RelayState relay;

[[noreturn]] void run();

} // namespace sup
