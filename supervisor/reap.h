// The client's end: reaped, reported, and then either the supervisor exits
// or the client is started again.
#pragma once

namespace sup {

void examine_child();

} // namespace sup
