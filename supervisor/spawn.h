// Starting the client, on pipes or a pseudo-terminal, and recording its pid.
#pragma once

namespace sup {

// Starts the client (after the respawn policy allows it); -1 when only the
// client pidfile could not be written.
int spawn_child();

} // namespace sup
