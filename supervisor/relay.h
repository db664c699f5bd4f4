// The supervisor's last stage: start the client and relay its output (and,
// in the foreground, our input) until it ends; then reap, and respawn or
// exit.
#pragma once

namespace sup {

[[noreturn]] void run();

} // namespace sup
