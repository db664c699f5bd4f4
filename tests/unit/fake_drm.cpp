/*
 * Answers the DRM calls from scripted devices while logging each call and noting misuse. One
 * process-wide state holds the script, the log, the open descriptors and the records handed out;
 * load() starts it afresh. Opening a device ties a real descriptor to its script, later calls find
 * the script through that descriptor, and closing or freeing removes the entry. What remains in
 * the maps is what faults() reports as leaked.
 */
#include "fake_drm.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <map>
#include <memory>
#include <xf86drm.h>

extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_close(int fd);

namespace fake_drm {

namespace {

// The record handed to the caller points into ids, so both live in one heap object and are
// released together.
struct HeldResources {
	drmModeRes record{};
	std::vector<std::uint32_t> ids;
	std::string path;
};

struct HeldConnector {
	drmModeConnector record{};
	std::vector<drmModeModeInfo> modes;
};

struct State {
	std::vector<Device> devices;
	std::vector<std::string> calls;
	std::vector<std::string> faults;
	// The pointers refer to elements of devices, so that vector must not change while descriptors
	// are open; load() replaces both together.
	std::map<int, const Device *> descriptors;
	// Keyed by the address the caller received, which is how a free call finds the owning object
	// and detects a foreign or repeated pointer.
	std::map<const drmModeRes *, std::unique_ptr<HeldResources>> resources;
	std::map<const drmModeConnector *, std::unique_ptr<HeldConnector>> connectors;
};

State &state()
{
	static State s;
	return s;
}

const Device *scripted(const std::string &path)
{
	for (const Device &d : state().devices)
		if (d.path == path)
			return &d;
	return nullptr;
}

// Finds the script behind a descriptor. An unknown descriptor is recorded as a fault under the
// name of the calling function, and the null result tells that function to fail.
const Device *device_of(int fd, const char *call)
{
	auto it = state().descriptors.find(fd);
	if (it != state().descriptors.end())
		return it->second;
	state().faults.push_back(std::string(call) + " on descriptor " + std::to_string(fd) +
				 ", not an open device");
	return nullptr;
}

bool is_device_path(const char *path)
{
	return std::string(path).starts_with("/dev/dri/");
}

int open_device(const char *path, int flags)
{
	State &s = state();
	s.calls.push_back(std::string("open ") + path);
	if (flags != O_RDWR)
		s.faults.push_back(std::string("open ") + path + " with flags " +
				   std::to_string(flags) + ", not O_RDWR");
	// Misuse is only noted here; the open still goes ahead, so a test sees the complete call
	// sequence as well as the fault.
	if (!s.descriptors.empty())
		s.faults.push_back(std::string("open ") + path + " while another device is open");
	const Device *device = scripted(path);
	if (!device) {
		errno = ENOENT;
		return -1;
	}
	// A real descriptor, so that its number is not in use elsewhere.
	int fd = __real_open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd != -1)
		s.descriptors[fd] = device;
	return fd;
}

} // namespace

void load(std::vector<Device> devices)
{
	State &s = state();
	// Descriptors left over from the previous script are closed through the real call, which keeps
	// them out of the log. This has to precede the reset, which forgets their numbers.
	for (const auto &[fd, device] : s.descriptors)
		__real_close(fd);
	s = State{};
	s.devices = std::move(devices);
}

const std::vector<std::string> &calls()
{
	return state().calls;
}

std::vector<std::string> opened()
{
	std::vector<std::string> paths;
	// Attempts are logged before the device lookup, so failed opens are included. Dropping five
	// characters removes "open ", turning "open /dev/dri/card0" into "/dev/dri/card0".
	for (const std::string &call : state().calls)
		if (call.starts_with("open "))
			paths.push_back(call.substr(5));
	return paths;
}

std::vector<std::string> faults()
{
	const State &s = state();
	// Leaks are added to a copy, so asking twice does not duplicate them, and a device closed in
	// between is no longer listed.
	std::vector<std::string> all = s.faults;
	for (const auto &[fd, device] : s.descriptors)
		all.push_back(device->path + " left open");
	for (const auto &[record, held] : s.resources)
		all.push_back("resources of " + held->path + " not released");
	for (const auto &[record, held] : s.connectors)
		all.push_back("connector " + std::to_string(record->connector_id) + " not released");
	return all;
}

} // namespace fake_drm

using namespace fake_drm;

extern "C" int __wrap_open(const char *path, int flags, ...)
{
	if (is_device_path(path))
		return open_device(path, flags);
	mode_t mode = 0;
	// The mode argument exists only when a file may be created, and reading an absent one is
	// undefined. O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared; a plain
	// directory open must not match.
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, mode_t);
		va_end(ap);
	}
	return __real_open(path, flags, mode);
}

extern "C" int __wrap_close(int fd)
{
	State &s = state();
	// Descriptors that do not belong to a scripted device pass straight through and leave no trace
	// in the log.
	auto it = s.descriptors.find(fd);
	if (it == s.descriptors.end())
		return __real_close(fd);
	s.calls.push_back("close " + it->second->path);
	s.descriptors.erase(it);
	return __real_close(fd);
}

extern "C" int drmSetClientCap(int fd, uint64_t capability, uint64_t value)
{
	const Device *device = device_of(fd, "drmSetClientCap");
	if (!device) {
		errno = EBADF;
		return -1;
	}
	state().calls.push_back("cap " + device->path + " " + std::to_string(capability) + " " +
				std::to_string(value));
	if (device->cap_result != 0)
		errno = EINVAL;
	return device->cap_result;
}

extern "C" drmModeResPtr drmModeGetResources(int fd)
{
	const Device *device = device_of(fd, "drmModeGetResources");
	if (!device)
		return nullptr;
	State &s = state();
	s.calls.push_back("resources " + device->path);
	if (!device->mode_setting) {
		errno = EOPNOTSUPP;
		return nullptr;
	}
	auto held = std::make_unique<HeldResources>();
	held->path = device->path;
	for (const Connector &c : device->connectors)
		held->ids.push_back(c.id);
	held->record.count_connectors = static_cast<int>(held->ids.size());
	// The pointer is taken after the last push_back, since growth of the vector could move its
	// storage.
	held->record.connectors = held->ids.data();
	// The address is saved before the move empties held. Moving the unique_ptr leaves the object
	// itself in place, so the address stays valid.
	drmModeRes *record = &held->record;
	s.resources[record] = std::move(held);
	return record;
}

extern "C" drmModeConnectorPtr drmModeGetConnector(int fd, uint32_t connector_id)
{
	const Device *device = device_of(fd, "drmModeGetConnector");
	if (!device)
		return nullptr;
	State &s = state();
	s.calls.push_back("connector " + device->path + " " + std::to_string(connector_id));
	if (!s.connectors.empty())
		s.faults.push_back("connector " + std::to_string(connector_id) +
				   " fetched while another is held");
	const Connector *script = nullptr;
	// The search does not stop at a match, so with duplicate ids the last connector wins.
	for (const Connector &c : device->connectors)
		if (c.id == connector_id)
			script = &c;
	if (!script || !script->fetchable) {
		errno = ENOENT;
		return nullptr;
	}
	auto held = std::make_unique<HeldConnector>();
	// The modes are copied, so a caller writing through the record cannot alter the script.
	held->modes = script->modes;
	held->record.connector_id = script->id;
	held->record.connection = static_cast<drmModeConnection>(script->connection);
	held->record.count_modes = static_cast<int>(held->modes.size());
	held->record.modes = held->modes.data();
	drmModeConnector *record = &held->record;
	s.connectors[record] = std::move(held);
	return record;
}

extern "C" void drmModeFreeConnector(drmModeConnectorPtr ptr)
{
	State &s = state();
	// A null pointer is not in the map either, so freeing it counts as a fault.
	auto it = s.connectors.find(ptr);
	if (it == s.connectors.end()) {
		s.faults.push_back("drmModeFreeConnector of a record it did not hand out");
		return;
	}
	// The id is read before the erase, which destroys the record ptr points to.
	s.calls.push_back("free connector " + std::to_string(ptr->connector_id));
	s.connectors.erase(it);
}

extern "C" void drmModeFreeResources(drmModeResPtr ptr)
{
	State &s = state();
	auto it = s.resources.find(ptr);
	if (it == s.resources.end()) {
		s.faults.push_back("drmModeFreeResources of a record it did not hand out");
		return;
	}
	s.calls.push_back("free resources " + it->second->path);
	s.resources.erase(it);
}
