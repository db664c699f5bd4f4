// The supervisor's option table, chained to the standard options, and the
// names of the signals --signal accepts.
#pragma once

#include <array>

#include "optparse.h"

namespace sup {

extern const OptionTable supervisor_options;

struct SignalName {
	const char *name;
	int number;
};

// Searched first to last; where names share a number, the first is the
// one the number maps back to.
extern const std::array<SignalName, 34> signal_names;

// The row of a signal name as --signal takes it: any case, "sig" or not.
[[nodiscard]] const SignalName *signal_by_name(const char *text);

} // namespace sup
