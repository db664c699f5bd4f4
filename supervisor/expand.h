// Expansion of "$VAR", "${VAR}" and "~" / "~user" references in option
// arguments and configuration values.
#pragma once

namespace sup {

// A newly allocated expanded copy of text, owned by the caller; null with
// EINVAL for a null text.  Running out of memory is fatal.
[[nodiscard]] char *expand_argument(const char *text);

} // namespace sup
