// What the client may take: resource limits (--ulimit), its scheduling
// priority (--nice) and its OOM-killer adjustment (--adjust-oom), set in
// the child before it runs the client.
#pragma once

#include <sys/resource.h>

namespace sup {

// The resources --ulimit knows, by the names prlimit(1) gives them (the
// core file size stays with --core).
constexpr int limit_resources = 15;

void handle_ulimit_option(void *arg);
void handle_nice_option(void *arg);
void handle_adjust_oom_option(void *arg);

// In the child: sets what was asked for; a setting the kernel refuses ends
// the child (status 1) with a message naming it.
void apply_client_limits();

} // namespace sup
