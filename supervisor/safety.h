// Whether the client program (and the interpreter of a script) lies where
// nobody but its owners could have replaced it.
#pragma once

#include <cstddef>

namespace sup {

// The explanation of an unsafe verdict goes to a buffer of this size.
constexpr size_t safety_explanation_max = 256;

// Whether what the supervisor runs and reads is checked: with --safe, and
// as root unless --unsafe is given.
[[nodiscard]] bool safety_applies();
// Root runs only programs that nobody but their owners could have
// replaced, unless told otherwise: g.cmdpath passes the check, or the
// supervisor ends (fatal).
void check_client_program();

// 1 safe, 0 unsafe (explained in explanation), -1 cannot tell (errno).
int safety_check(const char *program, char *explanation);
// The "#!" step for the file found: its interpreter, and what env runs.
int safety_check_interpreter(const char *path, char *explanation);

} // namespace sup
