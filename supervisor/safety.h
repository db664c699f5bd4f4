// Whether the client program (and the interpreter of a script) lies where
// nobody but its owners could have replaced it.
#pragma once

#include <cstddef>

namespace sup {

// The explanation of an unsafe verdict goes to a buffer of this size.
constexpr size_t safety_explanation_max = 256;

// 1 safe, 0 unsafe (explained in explanation), -1 cannot tell (errno).
int safety_check(const char *program, char *explanation);
// The "#!" step for the file found: its interpreter, and what env runs.
int safety_check_interpreter(const char *path, char *explanation);

} // namespace sup
