// Service notification datagrams, as clients send them: whatever bytes
// arrive, the verdict matches a plain reading line by line, and the status
// text lies inside the datagram.
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "notify.h"

namespace {

struct Reading {
	bool valid = true;
	bool ready = false;
	bool has_status = false;
	std::string status;
};

Reading read_plainly(const std::string &datagram)
{
	Reading r;
	if (datagram.find('\0') != std::string::npos) {
		r.valid = false;
		return r;
	}
	size_t at = 0;
	while (at <= datagram.size()) {
		size_t nl = datagram.find('\n', at);
		std::string line = datagram.substr(at, nl == std::string::npos ? nl : nl - at);
		if (line == "READY=1")
			r.ready = true;
		if (line.rfind("STATUS=", 0) == 0) {
			r.has_status = true;
			r.status = line.substr(7);
		}
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
	return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::quiet_destinations();
	// A copy of exactly size bytes, so that reading past it is caught.
	char *copy = new char[size ? size : 1];
	memcpy(copy, data, size);
	std::string datagram(copy, size);
	sup::NotifyMessage m;
	m.ready = true;
	m.status = copy;
	bool valid = sup::notify_parse(copy, size, &m);
	Reading want = read_plainly(datagram);
	if (valid != want.valid)
		fuzz::fail("took a datagram with a NUL byte, or refused one without", datagram);
	if (!valid && (m.ready || m.status))
		fuzz::fail("a refused datagram left a verdict behind", datagram);
	if (m.ready != want.ready)
		fuzz::fail("wrong readiness", datagram);
	if ((m.status != nullptr) != want.has_status)
		fuzz::fail("status found where there is none, or missed", datagram);
	if (m.status) {
		if (m.status < copy || m.status + m.status_length > copy + size)
			fuzz::fail("status outside the datagram", datagram);
		else if (std::string(m.status, m.status_length) != want.status)
			fuzz::fail("wrong status text", datagram);
	}
	delete[] copy;
	return 0;
}
