/*
 * Checks the client's limits while options are parsed and applies them later in the forked child.
 * The option handlers store accepted values in the one static limits object, which the child
 * inherits through fork; prepare_child() then calls apply_client_limits() as its last step. Bad
 * syntax or a value out of range is therefore a usage error at start-up, while a setting the
 * kernel refuses shows up only in the child and ends it through refused().
 */
#include "client_limits.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "coproc.h"
#include "diag.h"
#include "expand.h"
#include "ident.h"
#include "optparse.h"
#include "state.h"
#include "text.h"

namespace sup {

namespace {

struct ResourceLimit {
	const char *spec; // the option's argument, for messages; null: unset
	bool soft_set, hard_set;
	rlim_t soft, hard;
};

// What was asked for; all unset unless given.
struct ClientLimits {
	// Indexed like the resources table. The flags below are needed because 0 is a valid value for
	// both nice and oom.
	ResourceLimit resource[limit_resources];
	bool nice_set, oom_set;
	int nice, oom;
};

ClientLimits limits{};

struct Resource {
	const char *name;
	int number;
};

// An entry's position is also its index in limits.resource, so limit_resources must change with
// this list: too small a count does not compile, and too large a one leaves a null name for
// resource_index() to pass to strlen.
constexpr std::array<Resource, limit_resources> resources{{
	{"as", RLIMIT_AS},
	{"cpu", RLIMIT_CPU},
	{"data", RLIMIT_DATA},
	{"fsize", RLIMIT_FSIZE},
	{"locks", RLIMIT_LOCKS},
	{"memlock", RLIMIT_MEMLOCK},
	{"msgqueue", RLIMIT_MSGQUEUE},
	{"nice", RLIMIT_NICE},
	{"nofile", RLIMIT_NOFILE},
	{"nproc", RLIMIT_NPROC},
	{"rss", RLIMIT_RSS},
	{"rtprio", RLIMIT_RTPRIO},
	{"rttime", RLIMIT_RTTIME},
	{"sigpending", RLIMIT_SIGPENDING},
	{"stack", RLIMIT_STACK},
}};

constexpr int min_nice = -20, max_nice = 19;
constexpr int min_oom = -1000, max_oom = 1000;

int resource_index(const char *name, size_t length)
{
	// The name is followed by '=' rather than a null, so the lengths are compared first; this also
	// keeps a prefix such as "n" from matching "nice".
	for (size_t i = 0; i < resources.size(); ++i)
		if (strlen(resources[i].name) == length &&
		    strncmp(resources[i].name, name, length) == 0)
			return static_cast<int>(i);
	return -1;
}

// One limit: decimal digits, or unlimited (infinity, as prlimit(1) also
// takes it).
bool parse_value(const char *text, size_t length, rlim_t &value)
{
	char buf[32];
	if (length == 0 || length >= sizeof buf)
		return false;
	memcpy(buf, text, length);
	buf[length] = '\0';
	if (strcmp(buf, "unlimited") == 0 || strcmp(buf, "infinity") == 0) {
		value = RLIM_INFINITY;
		return true;
	}
	// strtoull alone would accept leading blanks and a sign, and would turn "-1" into a huge
	// limit.
	if (strspn(buf, text_digits) != length)
		return false;
	errno = 0;
	unsigned long long v = strtoull(buf, nullptr, 10);
	// Overflow shows only in errno, hence the reset above. A number equal to RLIM_INFINITY is
	// refused too: no limit has to be asked for by word.
	if (errno || v >= RLIM_INFINITY)
		return false;
	value = static_cast<rlim_t>(v);
	return true;
}

// SOFT:HARD, SOFT: or :HARD for one of them, or one value for both.
bool parse_limits(const char *text, ResourceLimit &limit)
{
	const char *colon = strchr(text, ':');
	if (!colon) {
		limit.soft_set = limit.hard_set = parse_value(text, strlen(text), limit.soft);
		limit.hard = limit.soft;
		return limit.soft_set;
	}
	// For "1024:" the lengths are 4 and 0, so only the soft limit is set; ":4096" sets only the
	// hard one, and a lone ":" is refused. A second colon ends up in the hard part and fails its
	// digit check.
	size_t soft_length = size_t(colon - text), hard_length = strlen(colon + 1);
	if (soft_length == 0 && hard_length == 0)
		return false;
	limit.soft_set = soft_length > 0;
	limit.hard_set = hard_length > 0;
	return (!limit.soft_set || parse_value(text, soft_length, limit.soft)) &&
	       (!limit.hard_set || parse_value(colon + 1, hard_length, limit.hard));
}

int ranged_arg(const char *option, void *arg, int min, int max)
{
	int value = optparse_int_arg(arg);
	if (value < min || value > max)
		ident_usage("Invalid --%s argument: %d (Not between %d and %d)", option,
			    value, min, max);
	return value;
}

// The one report of a setting the kernel refused: the client is not
// started, and its start fails with the error.
[[noreturn]] void refused(const char *option, const char *value)
{
	// Saved first, since reporting may change errno and the child must fail with the kernel's
	// error.
	int err = errno;
	diag_errorsys("failed to apply --%s=%s to the client", option, value);
	coproc_child_fail(err);
}

void apply_resource_limit(const Resource &resource, const ResourceLimit &limit)
{
	struct rlimit r;
	// The current limits are read first so that a half that was not given keeps its inherited
	// value.
	if (getrlimit(resource.number, &r) == -1)
		refused("ulimit", limit.spec);
	if (limit.soft_set)
		r.rlim_cur = limit.soft;
	if (limit.hard_set)
		r.rlim_max = limit.hard;
	diag_debug(2, "setrlimit(%s, %llu, %llu)", resource.name,
		   static_cast<unsigned long long>(r.rlim_cur),
		   static_cast<unsigned long long>(r.rlim_max));
	// Giving one half can still conflict with the inherited other: ":100" under a soft limit of
	// 1024 is refused here, not during parsing.
	if (setrlimit(resource.number, &r) == -1)
		refused("ulimit", limit.spec);
}

void apply_oom_adjustment(int oom)
{
	char value[16];
	snprintf(value, sizeof value, "%d", oom);
	diag_debug(2, "oom_score_adj %s", value);
	// After --user the process is not dumpable, which makes its /proc
	// entries root's: it is made dumpable for the open alone (the client
	// is, once executed, anyway).
	int dumpable = prctl(PR_GET_DUMPABLE);
	if (dumpable == 0)
		prctl(PR_SET_DUMPABLE, 1);
	int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
	// The prctl call below may overwrite the error of a failed open, which refused() has to
	// report.
	int err = errno;
	if (dumpable == 0)
		prctl(PR_SET_DUMPABLE, 0);
	errno = err;
	size_t length = strlen(value);
	if (fd == -1 || write(fd, value, length) != ssize_t(length))
		refused("adjust-oom", value);
	close(fd);
}

} // namespace

void handle_ulimit_option(void *arg)
{
	diag_debug(1, "handle_ulimit_option(spec = %s)", static_cast<const char *>(arg));
	// The expanded text is kept in limits and not freed here, because the child's error messages
	// still print it.
	char *spec = expand_argument(static_cast<const char *>(arg));
	const char *equals = strchr(spec, '=');
	if (!equals)
		ident_usage("Invalid --ulimit argument: '%s' (Must be resource=limits)",
			    spec);
	size_t name_length = size_t(equals - spec);
	// Tested before the table lookup, which would only call core an unknown resource.
	if (name_length == 4 && strncmp(spec, "core", 4) == 0)
		ident_usage("Invalid --ulimit argument: '%s' (The core file size is "
			    "--core's)",
			    spec);
	int index = resource_index(spec, name_length);
	// This and the other checks count on ident_usage() not returning: -1 would index outside the
	// array.
	if (index == -1)
		ident_usage("Invalid --ulimit argument: '%s' (Unknown resource %.*s)", spec,
			    int(name_length), spec);
	ResourceLimit limit{spec, false, false, 0, 0};
	if (!parse_limits(equals + 1, limit))
		ident_usage("Invalid --ulimit argument: '%s' (Limits must be soft:hard, "
			    "soft:, :hard or one for both, each a number or unlimited)",
			    spec);
	// RLIM_INFINITY is the largest rlim_t, so "unlimited:1024" is caught here as well.
	if (limit.soft_set && limit.hard_set && limit.soft > limit.hard)
		ident_usage("Invalid --ulimit argument: '%s' (Soft limit above hard "
			    "limit)",
			    spec);
	// A later --ulimit for a resource replaces an earlier one.
	limits.resource[index] = limit;
	diag_debug(2, "ulimit %s", spec);
}

void handle_nice_option(void *arg)
{
	limits.nice = ranged_arg("nice", arg, min_nice, max_nice);
	limits.nice_set = true;
	diag_debug(1, "handle_nice_option(nice = %d)", limits.nice);
}

void handle_adjust_oom_option(void *arg)
{
	limits.oom = ranged_arg("adjust-oom", arg, min_oom, max_oom);
	limits.oom_set = true;
	diag_debug(1, "handle_adjust_oom_option(adjust_oom = %d)", limits.oom);
}

void apply_client_limits()
{
	// Resource limits come before the priority, so a nice limit raised by --ulimit already counts
	// when setpriority is called.
	for (size_t i = 0; i < resources.size(); ++i)
		if (limits.resource[i].spec)
			apply_resource_limit(resources[i], limits.resource[i]);
	if (limits.nice_set) {
		diag_debug(2, "setpriority(%d)", limits.nice);
		if (setpriority(PRIO_PROCESS, 0, limits.nice) == -1) {
			char value[16];
			snprintf(value, sizeof value, "%d", limits.nice);
			refused("nice", value);
		}
	}
	if (limits.oom_set)
		apply_oom_adjustment(limits.oom);
}

} // namespace sup
