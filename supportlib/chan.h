// Message channels: whole formatted messages delivered to a descriptor, a
// timestamped log file, syslog, or through a rewriting filter to another
// channel.  Also the syslog facility and priority names and spec parser.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace sup {

enum class ChannelKind { fd, file, syslog, filter };

using ChannelWrite = void (*)(void *state, const char *text, size_t length);
using ChannelRelease = void (*)(void *state);

struct MessageChannel {
	ChannelKind kind;
	ChannelWrite write;
	void *state;
	ChannelRelease release;
};

// Stores a newly allocated rewrite of the message at *result and returns
// its length, or returns -1 to drop the message.
using ChannelFilter = int (*)(char **result, const char *text, size_t length);

// Messages and file records are built in buffers of this size.
constexpr size_t chan_message_max = 8192;

[[nodiscard]] MessageChannel *chan_fd_open(int fd);
// A log file opened for appending; with a limit, kept at or below it by
// rotation (see rotate.h), count old files kept.
[[nodiscard]] MessageChannel *chan_file_open(const char *path, off_t limit = 0,
					     int count = 1);
[[nodiscard]] MessageChannel *chan_syslog_open(const char *ident, int option,
					       int facility, int priority);
[[nodiscard]] MessageChannel *chan_filter_open(ChannelFilter filter,
					       MessageChannel *underlying);
void chan_printf(MessageChannel *channel, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
void chan_destroy(MessageChannel *channel);

// A syslog code is a facility and a priority in one, as syslog() takes
// them: these put it together and take it apart.
constexpr int chan_syslog_facility_mask = 0x3f8;
constexpr int chan_syslog_priority_mask = 7;
constexpr int chan_syslog_facility_of(int code) { return code & chan_syslog_facility_mask; }
constexpr int chan_syslog_priority_of(int code) { return code & chan_syslog_priority_mask; }
constexpr int chan_syslog_code(int facility, int priority)
{
	return chan_syslog_facility_of(facility) | chan_syslog_priority_of(priority);
}

int chan_syslog_facility(const char *name);
int chan_syslog_priority(const char *name);
const char *chan_syslog_facility_name(int value);
const char *chan_syslog_priority_name(int value);
int chan_syslog_parse(const char *spec, int *facility, int *priority);

} // namespace sup
