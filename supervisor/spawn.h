// Starting the client, the respawn policy, and the client pidfile.
#pragma once

namespace sup {

// Starts the client (after the respawn policy allows it); -1 when only the
// client pidfile could not be written.
int spawn_child();
// Removes the client pidfile if it is still the one this supervisor wrote.
int unlink_clientpidfile();
// The client pidfile path for a pidfile path or bare daemon name, newly
// allocated; null with errno on failure.
[[nodiscard]] char *clientpidfile_path(const char *pidfile_path);

} // namespace sup
