// What every fuzz target shares: quiet message destinations, a way to run
// code that may end the process (usage and fatal errors call exit), and the
// environment put back after each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Once per process: messages are formatted and dropped in memory, debug
// level 9 so that every trace is formatted too.
void quiet_destinations();

// For LLVMFuzzerInitialize: a libFuzzer flag of the target's own, added
// after the command line's (the last one counts).  Targets where longer
// inputs reach nothing new ask for "-max_len=N"; targets with a few inputs
// that cost a hundred times the others (rotations, self-doubling
// assignments) for "-entropic_scale_per_exec_time=1", so that the fuzzer
// mutates the fast ones more.
void add_flag(int *argc, char ***argv, const char *flag);

// Runs fn(data); false when it called exit() instead of returning.
bool survives(void (*fn)(void *), void *data);

template <class F> bool survives(F &&f)
{
	return survives([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

// The environment as it was at the first call, back again; frees what
// putenv() was handed since (the supervisor gives it heap strings).
void restore_environment();

// Whether putenv() was handed a string of more than 16 KiB, or more than
// 32 KiB in all, since the last restore: assignments that expand a
// variable into itself several times double it on every line, and each
// line that copies such a value costs as much again, which a file's author
// may do to himself.  (16 KiB is twice the 8192 bytes of a line or a
// message: values past every buffer are still tried.)
bool environment_overgrown();

// Between the two calls, what the supervisor's code allocates with
// malloc(), calloc() or realloc() is remembered; free_tracked() frees what
// is still allocated (strings that would live until exit, and what a
// usage error's exit() left behind).
void track_allocations();
void free_tracked();

// The bytes up to the first NUL (or all of them) as a string.
std::string text_of(const uint8_t *data, size_t size);

// The bytes split at NUL bytes, each piece a string.
std::vector<std::string> split_at_nul(const uint8_t *data, size_t size);

// Ends the process so that libFuzzer reports the input.
[[noreturn]] void fail(const char *what, const std::string &detail = "");

} // namespace fuzz
