// The named-daemon commands: ask about, stop, restart, signal or list a
// daemon known by its pidfile.
#pragma once

namespace sup {

// Carries out --stop, --running, --list, --restart or --signal, the first
// one given, and ends the process; returns when none was given.
void run_named_command();

} // namespace sup
