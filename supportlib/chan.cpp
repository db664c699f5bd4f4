/*
 * Delivers messages through a MessageChannel, which pairs a state with the functions that write to
 * it and release it, so chan_printf and chan_destroy work without looking at the kind. The open
 * functions allocate the state first and the channel second, and undo the first when the second
 * fails. A filter channel owns the channel beneath it and destroys it on release, so the caller
 * destroys just the outermost. Syslog channels share one connection, closed when
 * live_syslog_channels falls to 0.
 */
#include "chan.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "diag_fail.h"
#include "rotate.h"
#include "text.h"

namespace sup {

namespace {

struct SyslogName {
	const char *name;
	int value;
};

constexpr std::array<SyslogName, 18> facilities{{
	{"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},
	{"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
	{"lpr", LOG_LPR},       {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
	{"cron", LOG_CRON},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
	{"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
	{"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
}};

constexpr std::array<SyslogName, 8> priorities{{
	{"emerg", LOG_EMERG},
	{"alert", LOG_ALERT},
	{"crit", LOG_CRIT},
	{"err", LOG_ERR},
	{"warning", LOG_WARNING},
	{"notice", LOG_NOTICE},
	{"info", LOG_INFO},
	{"debug", LOG_DEBUG},
}};

// Facility values are already shifted past the three priority bits, so the two combine by OR:
// daemon (24) and err (3) make 27.
static_assert(LOG_DAEMON == 24 && LOG_LOCAL7 == 184 && LOG_DEBUG == 7);

int lookup(const SyslogName *table, size_t n, const char *name)
{
	for (size_t i = 0; i < n; ++i)
		if (strcmp(table[i].name, name) == 0)
			return table[i].value;
	// Not 0, which is a real value: kern and emerg are both 0.
	return -1;
}

const char *lookup_name(const SyslogName *table, size_t n, int value)
{
	for (size_t i = 0; i < n; ++i)
		if (table[i].value == value)
			return table[i].name;
	return nullptr;
}

// On failure the state is not released; that is left to the caller, which still holds it.
MessageChannel *channel_new(ChannelKind kind, ChannelWrite write, void *state,
			    ChannelRelease release)
{
	MessageChannel *channel =
		static_cast<MessageChannel *>(malloc(sizeof(MessageChannel)));
	if (!channel)
		return nullptr;
	*channel = MessageChannel{kind, write, state, release};
	return channel;
}

int *int_state(int value)
{
	int *state = static_cast<int *>(malloc(sizeof(int)));
	if (state)
		*state = value;
	return state;
}

// fd channel

void fd_write(void *state, const char *text, size_t length)
{
	// One attempt: a failed or short write is not retried, and the sender is not told.
	ssize_t ignored = write(*static_cast<int *>(state), text, length);
	(void)ignored;
}

// file channel: its state is the file's Rotation, shared with every other
// destination of the process that rotates the same file.

void file_write(void *state, const char *text, size_t length)
{
	Rotation *r = static_cast<Rotation *>(state);
	char record[chan_message_max];
	time_t now = time(nullptr);
	struct tm local;
	// Stays 0 when the local time cannot be had; the record then carries no timestamp.
	size_t n = 0;
	if (localtime_r(&now, &local))
		n = strftime(record, sizeof record, "%Y%m%d %H:%M:%S ", &local);
	// The timestamp takes 18 bytes, which leaves 8174 of the 8192 for text; what is longer is cut.
	size_t room = sizeof record - n;
	size_t copied = length < room ? length : room;
	memcpy(record + n, text, copied);
	ssize_t ignored = rotate_write(r, record, n + copied);
	(void)ignored;
	// Nobody else to tell: the file itself says it could not be rotated.
	if (r->error) {
		// Reuses the timestamp at the front of record and overwrites the message after it, which
		// has already been handed to rotate_write.
		int len = snprintf(record + n, room, "failed to rotate %s: %s\n", r->path,
				   strerror(r->error));
		// Cleared once strerror has used it, so that one failure is not reported again with the
		// next message.
		r->error = 0;
		if (len > 0)
			ignored = write(r->fd, record, n + (size_t(len) < room ? size_t(len) : room - 1));
	}
}

void file_release(void *state)
{
	rotate_close(static_cast<Rotation *>(state));
}

// syslog channel

struct SyslogState {
	int code; // facility and priority
};

void syslog_write(void *state, const char *text, size_t length)
{
	const SyslogState *s = static_cast<SyslogState *>(state);
	int n = length > chan_message_max ? int{chan_message_max}
					  : static_cast<int>(length);
	// The precision bounds the read, so text needs no terminator; passing it as an argument keeps
	// any percent signs in it literal.
	syslog(s->code, "%*.*s", n, n, text);
}

// The process has one syslog connection, shared by every syslog channel;
// it is closed with the last of them.  Closing it while another channel
// lives would drop the ident that channel opened it with.
int live_syslog_channels;

void syslog_release(void *state)
{
	free(state);
	if (--live_syslog_channels == 0)
		closelog();
}

// filter channel

struct FilterState {
	ChannelFilter filter;
	MessageChannel *underlying;
};

void filter_write(void *state, const char *text, size_t length)
{
	const FilterState *s = static_cast<FilterState *>(state);
	char *rewritten = nullptr;
	// A filter that returns -1 must leave nothing allocated, since rewritten is not freed on that
	// path. Otherwise it must come from malloc.
	int n = s->filter(&rewritten, text, length);
	if (n == -1)
		return;
	s->underlying->write(s->underlying->state, rewritten,
			     static_cast<size_t>(n));
	free(rewritten);
}

void filter_release(void *state)
{
	chan_destroy(static_cast<FilterState *>(state)->underlying);
	free(state);
}

} // namespace

MessageChannel *chan_fd_open(int fd)
{
	int *state = int_state(fd);
	if (!state)
		return nullptr;
	// Release is plain free: it drops the stored number and leaves the descriptor open for its
	// owner to close.
	MessageChannel *channel =
		channel_new(ChannelKind::fd, fd_write, state, free);
	if (!channel)
		free(state);
	return channel;
}

MessageChannel *chan_file_open(const char *path, off_t limit, int count)
{
	if (!path)
		return diag_fail_null(EINVAL);
	// Close-on-exec: a log file of the supervisor is none of a client's
	// business.
	Rotation *state = rotate_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666,
				      limit, count);
	if (!state)
		return nullptr;
	MessageChannel *channel =
		channel_new(ChannelKind::file, file_write, state, file_release);
	if (!channel) {
		// Releasing the state may change errno; the caller should see why the channel could not be
		// made.
		int saved = errno;
		file_release(state);
		errno = saved;
	}
	return channel;
}

MessageChannel *chan_syslog_open(const char *ident, int option, int facility,
				 int priority)
{
	// This is what chan_syslog_facility returns for an unknown name, so its result can be passed
	// in unchecked.
	if (facility == -1)
		return diag_fail_null(EINVAL);
	SyslogState *state = static_cast<SyslogState *>(malloc(sizeof(SyslogState)));
	if (!state)
		return nullptr;
	*state = SyslogState{chan_syslog_code(facility, priority)};
	MessageChannel *channel = channel_new(ChannelKind::syslog, syslog_write,
					      state, syslog_release);
	if (!channel) {
		free(state);
		return nullptr;
	}
	// The C library may keep the ident pointer itself, so the string must outlive the syslog
	// channels. A later open replaces ident and option for them all. The default facility is 0
	// because syslog_write passes one in its code.
	openlog(ident, option, 0);
	++live_syslog_channels;
	return channel;
}

MessageChannel *chan_filter_open(ChannelFilter filter, MessageChannel *underlying)
{
	if (!filter || !underlying)
		return diag_fail_null(EINVAL);
	FilterState *state = static_cast<FilterState *>(malloc(sizeof(FilterState)));
	if (!state)
		return nullptr;
	*state = FilterState{filter, underlying};
	MessageChannel *channel = channel_new(ChannelKind::filter, filter_write,
					      state, filter_release);
	// The underlying channel is not destroyed here: after a failed open it still belongs to the
	// caller.
	if (!channel)
		free(state);
	return channel;
}

void chan_printf(MessageChannel *channel, const char *format, ...)
{
	if (!channel)
		return;
	char buf[chan_message_max];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(buf, sizeof buf, format, args);
	va_end(args);
	if (n < 0)
		return;
	// vsnprintf returns the length the whole message would have had. For 10000 it stored 8191
	// bytes and a terminator, so 8191 are sent.
	size_t length = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
							    : sizeof buf - 1;
	channel->write(channel->state, buf, length);
}

void chan_destroy(MessageChannel *channel)
{
	if (!channel)
		return;
	channel->release(channel->state);
	free(channel);
}

int chan_syslog_facility(const char *name)
{
	return name ? lookup(facilities.data(), facilities.size(), name) : -1;
}

int chan_syslog_priority(const char *name)
{
	return name ? lookup(priorities.data(), priorities.size(), name) : -1;
}

const char *chan_syslog_facility_name(int value)
{
	// Takes a full code as well as a bare facility: 27 is masked to 24, which is daemon. A
	// facility outside the table, such as 80, gives null.
	return lookup_name(facilities.data(), facilities.size(),
			   chan_syslog_facility_of(value));
}

const char *chan_syslog_priority_name(int value)
{
	return lookup_name(priorities.data(), priorities.size(),
			   chan_syslog_priority_of(value));
}

int chan_syslog_parse(const char *spec, int *facility, int *priority)
{
	if (!spec)
		return diag_fail(EINVAL);
	// The split at the dot writes into the text, so it is done on a copy. "daemon.err" becomes
	// "daemon" and "err", giving 24 and 3.
	char copy[64];
	text_copy(copy, spec, sizeof copy);
	char *dot = strchr(copy, '.');
	if (!dot)
		return diag_fail(EINVAL);
	*dot = '\0';
	int f = chan_syslog_facility(copy);
	int p = chan_syslog_priority(dot + 1);
	if (f == -1 || p == -1)
		return diag_fail(EINVAL);
	// Stored only once both names are known, so a bad spec leaves the caller's values as they
	// were. Either pointer may be null.
	if (facility)
		*facility = f;
	if (priority)
		*priority = p;
	return 0;
}

} // namespace sup
