// Diagnostics: the one way the program talks to people.  Every message is
// prefixed with the program name and goes to the output, error or debug
// destination of the identity record.
#pragma once

#include <cstddef>

#include "diag_fail.h" // diag_fail, diag_fail_null

namespace sup {

// Messages are formatted into buffers of this size; longer text is cut.
constexpr size_t diag_message_max = 8192;

void diag_msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void diag_verbose(int level, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
void diag_debug(int level, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
void diag_debugsys(int level, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
int error(const char *format, ...) __attribute__((format(printf, 1, 2)));
int diag_errorsys(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void diag_fatal(const char *format, ...)
	__attribute__((format(printf, 1, 2)));
[[noreturn]] void diag_fatalsys(const char *format, ...)
	__attribute__((format(printf, 1, 2)));

// Running out of memory ends the program: fatal, with the system error,
// "out of memory".
[[noreturn]] void diag_out_of_memory();
// p itself; a null p is an allocation that failed, and that is fatal.
template <typename T>
T *diag_need(T *p)
{
	if (!p)
		diag_out_of_memory();
	return p;
}

// In a child between fork and exec: fatal errors from now on end the
// process with _exit(1), so that none of the parent's exit-time actions run.
void diag_set_in_child();

// Hands the text of every fatal message (what follows "fatal: ") to hook as
// well, before the program ends; never in a child between fork and exec.
void diag_set_fatal_hook(void (*hook)(const char *text));

// The debug gate: would a message of this level pass the debug level?
[[nodiscard]] bool diag_debug_passes(int debug_level, int message_level);

// "s" for a count other than 1: "%d second%s".
constexpr const char *diag_plural(int n)
{
	return n == 1 ? "" : "s";
}

} // namespace sup
