// What the client may take: resource limits (--ulimit), its scheduling
// priority (--nice) and its OOM-killer adjustment (--adjust-oom), set in
// the child before it runs the client.
#pragma once

#include <sys/resource.h>

namespace sup {

// The resources --ulimit knows, by the names prlimit(1) gives them (the
// core file size stays with --core).
constexpr int limit_resources = 15;

struct ResourceLimit {
	const char *spec; // the option's argument, for messages; null: unset
	bool soft_set, hard_set;
	rlim_t soft, hard;
};

struct ClientLimits {
	ResourceLimit resource[limit_resources];
	bool nice_set, oom_set;
	int nice, oom;
};

void handle_ulimit_option(void *arg);
void handle_nice_option(void *arg);
void handle_adjust_oom_option(void *arg);

// In the child: sets what was asked for; a setting the kernel refuses ends
// the child (status 1) with a message naming it.
void apply_client_limits();

} // namespace sup
