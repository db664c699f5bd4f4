// The supervisor's option table, chained to the standard options.
#pragma once

#include "optparse.h"

namespace sup {

extern const OptionTable supervisor_options;

} // namespace sup
