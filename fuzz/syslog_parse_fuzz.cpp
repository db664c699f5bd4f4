// Syslog specs: a facility name, a dot and a priority name.
#include <cerrno>
#include <cstdint>
#include <string>

#include "chan.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	std::string spec = fuzz::text_of(data, size);
	int facility = -2, priority = -2;
	errno = 0;
	int rc = sup::chan_syslog_parse(spec.c_str(), &facility, &priority);

	// Judged on its first 63 characters, split at the first dot.
	std::string judged = spec.substr(0, 63);
	size_t dot = judged.find('.');
	int want_facility = -1, want_priority = -1;
	if (dot != std::string::npos) {
		want_facility = sup::chan_syslog_facility(judged.substr(0, dot).c_str());
		want_priority = sup::chan_syslog_priority(judged.substr(dot + 1).c_str());
	}
	bool valid = want_facility != -1 && want_priority != -1;
	if (valid != (rc == 0))
		fuzz::fail("accepted the wrong spec, or refused a right one", spec);
	if (rc == -1 && errno != EINVAL)
		fuzz::fail("refused without EINVAL", spec);
	if (valid && (facility != want_facility || priority != want_priority))
		fuzz::fail("wrong codes", spec);
	if (valid && (!sup::chan_syslog_facility_name(facility | priority) ||
		      !sup::chan_syslog_priority_name(facility | priority)))
		fuzz::fail("codes without names", spec);
	// Without output pointers it answers the same.
	if (sup::chan_syslog_parse(spec.c_str(), nullptr, nullptr) != rc)
		fuzz::fail("answer depends on the output pointers", spec);
	return 0;
}
