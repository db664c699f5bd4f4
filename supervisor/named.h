// Pidfiles of named daemons.
#pragma once

namespace sup {

// Sets g.pidfile_path from --pidfile, or --pidfiles and --name, or --name.
void construct_pidfile_path();

} // namespace sup
