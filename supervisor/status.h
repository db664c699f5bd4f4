// The status file of a named daemon, beside its pidfile: when its
// supervisor started, its current client (pid, start, whether it said it
// is ready), how many clients it started and how the last one ended.  The
// supervisor writes it whole and renames it into place, so a reader never
// sees half of one; --running and --list read it at --verbose=2.
//
// Times in it are seconds since boot (the clock a board without a
// real-time clock still has right); a reader in another time namespace
// sees other values, so what it shows is measured from the supervisor's
// start, which /proc tells every reader in its own terms.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

// The status file path for a pidfile path or bare daemon name, as the
// client pidfile's (the last four characters give way to ".status"),
// newly allocated; null with errno on failure.
[[nodiscard]] char *status_path(const char *pidfile_path);

// The supervisor's side.  Once the pidfile is held: the first status, and
// its removal at exit.  Nothing happens without a pidfile.
void start_status_file();
// A client has started (g.pid, counted in g.clients_started).
void status_client_started();
// The current client has ended with this wait status (-1: not known).
void status_client_ended(int status);
// Writes the file again from what is known now (the client became ready).
void status_update();

// The reader's side: what --verbose=2 adds to the line of a running daemon
// whose supervisor is pid (from the pidfile) and whose client is client
// (-1 for none), written into suffix (empty below --verbose=2).
constexpr size_t status_suffix_max = 256;
void status_suffix(const char *pidfile_path, pid_t pid, pid_t client, char *suffix,
		   size_t size);

} // namespace sup
