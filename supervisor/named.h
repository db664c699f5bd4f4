// The named-daemon commands: ask whether a daemon known by its pidfile
// runs, stop it, restart or signal its client; --list is in list.cpp.
#pragma once

namespace sup {

// Carries out --stop, --running, --list, --restart or --signal, the first
// one given, and ends the process; returns when none was given.
void run_named_command();

} // namespace sup
