/*
 * Formats printf-style messages into fixed local buffers and writes them to the channels that the
 * identity record supplies for output, errors and debugging. The variadic functions apply their
 * gate, if they have one, then pass finished text to the send helpers, which add the program name
 * when one is set. Functions that report a system error copy errno first, because later calls may
 * overwrite it. Fatal messages take the error path, then end the process.
 */
#include "diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "chan.h"
#include "ident.h"
#include "text.h"

namespace sup {

namespace {

// A level is two numbers in one: the low eight bits hold a depth, the bits above them the
// sections. 0x203 is depth 3 with section bit 0x200.
constexpr int depth_bits = 0xff;

bool in_child;
void (*fatal_hook)(const char *text);

// exit runs atexit handlers and flushes stdio buffers, which a forked child has inherited from its
// parent and must not process a second time; _exit skips both.
[[noreturn]] void end_fatally()
{
	if (in_child)
		_exit(1);
	exit(1);
}

void format_message(char (&buf)[diag_message_max], const char *format,
		    va_list args) __attribute__((format(printf, 2, 0)));

void format_message(char (&buf)[diag_message_max], const char *format,
		    va_list args)
{
	// vsnprintf cuts long text and still terminates it; after a negative result the contents
	// cannot be relied on, so the message becomes empty.
	if (vsnprintf(buf, sizeof buf, format, args) < 0)
		buf[0] = '\0';
}

// Formats the caller's variable arguments into a local buffer named buf.
#define FORMAT_MESSAGE(buf, format)                                            \
	char buf[diag_message_max];                                            \
	do {                                                                   \
		va_list args_;                                                 \
		va_start(args_, format);                                       \
		format_message(buf, format, args_);                            \
		va_end(args_);                                                 \
	} while (0)

bool verbose_passes(int verbosity, int level)
{
	// Sign-extended and compared unsigned: a negative verbosity lets
	// every message through.
	return static_cast<uint64_t>(int64_t{verbosity}) >=
	       static_cast<uint64_t>(int64_t{level});
}

void send_debug(int level, const char *text)
{
	char section[32] = "";
	// Level 0x203 prints as "debug: [2]", then three spaces (an empty string padded to the depth),
	// then the text.
	if (level & ~depth_bits)
		snprintf(section, sizeof section, " [%d]", level >> 8);
	MessageChannel *dbg = ident_dbg();
	const char *name = ident_name();
	if (name)
		chan_printf(dbg, "%s: debug:%s%*s%s\n", name, section,
			    level & depth_bits, "", text);
	else
		chan_printf(dbg, "debug:%s%*s%s\n", section, level & depth_bits,
			    "", text);
}

void send_error(const char *text)
{
	const char *name = ident_name();
	if (name)
		chan_printf(ident_err(), "%s: %s\n", name, text);
	else
		chan_printf(ident_err(), "%s\n", text);
}

void send_fatal(const char *text)
{
	// The hook runs before the error line is written and gets the text without its prefix.
	if (fatal_hook && !in_child)
		fatal_hook(text);
	char line[diag_message_max];
	text_copy(line, "fatal: ", sizeof line);
	text_append(line, text, sizeof line);
	send_error(line);
}

// "message: system error text", with errno as saved at entry.
void append_errno(char (&buf)[diag_message_max], const char *message, int err)
{
	text_copy(buf, message, sizeof buf);
	text_append(buf, ": ", sizeof buf);
	text_append(buf, strerror(err), sizeof buf);
}

// The gated messages are formatted here, apart from their gates, so that
// a suppressed message (most debug traces) does not take the formatting
// buffers' stack pages.
[[gnu::noinline, gnu::format(printf, 2, 0)]] void send_verbose(int level, const char *format,
								va_list args)
{
	char buf[diag_message_max];
	format_message(buf, format, args);
	const char *name = ident_name();
	if (name)
		chan_printf(ident_out(), "%s: %*s%s\n", name, level, "", buf);
	else
		chan_printf(ident_out(), "%*s%s\n", level, "", buf);
}

// err: errno as saved at entry, or -1 for no system error text.
[[gnu::noinline, gnu::format(printf, 3, 0)]] void
format_and_send_debug(int level, int err, const char *format, va_list args)
{
	char buf[diag_message_max];
	format_message(buf, format, args);
	if (err == -1) {
		send_debug(level, buf);
		return;
	}
	char line[diag_message_max];
	append_errno(line, buf, err);
	send_debug(level, line);
}

} // namespace

void diag_set_in_child()
{
	in_child = true;
}

void diag_set_fatal_hook(void (*hook)(const char *text))
{
	fatal_hook = hook;
}

bool diag_debug_passes(int debug_level, int message_level)
{
	// With section bits in the debug level, a message must share one of them: 0x205 lets 0x203
	// through but refuses 0x103 and plain 3. Without section bits only the depths are compared.
	int sections = debug_level & ~depth_bits;
	if (sections && !(sections & message_level))
		return false;
	return static_cast<unsigned>(debug_level & depth_bits) >=
	       static_cast<unsigned>(message_level & depth_bits);
}

void diag_msg(const char *format, ...)
{
	FORMAT_MESSAGE(buf, format);
	// Passing the text through "%s" keeps percent signs in it from being read as conversions. No
	// name or newline is added here.
	chan_printf(ident_out(), "%s", buf);
}

void diag_verbose(int level, const char *format, ...)
{
	if (!verbose_passes(ident_verbosity(), level))
		return;
	va_list args;
	va_start(args, format);
	send_verbose(level, format, args);
	va_end(args);
}

void diag_debug(int level, const char *format, ...)
{
	if (!diag_debug_passes(ident_debug_level(), level))
		return;
	va_list args;
	va_start(args, format);
	format_and_send_debug(level, -1, format, args);
	va_end(args);
}

void diag_debugsys(int level, const char *format, ...)
{
	int err = errno;
	if (!diag_debug_passes(ident_debug_level(), level))
		return;
	va_list args;
	va_start(args, format);
	format_and_send_debug(level, err, format, args);
	va_end(args);
}

int error(const char *format, ...)
{
	FORMAT_MESSAGE(buf, format);
	send_error(buf);
	// The constant -1 lets a caller report and fail in one return statement.
	return -1;
}

int diag_errorsys(const char *format, ...)
{
	int err = errno;
	FORMAT_MESSAGE(buf, format);
	char line[diag_message_max];
	append_errno(line, buf, err);
	send_error(line);
	return -1;
}

void diag_fatal(const char *format, ...)
{
	FORMAT_MESSAGE(buf, format);
	send_fatal(buf);
	end_fatally();
}

void diag_fatalsys(const char *format, ...)
{
	int err = errno;
	FORMAT_MESSAGE(buf, format);
	char line[diag_message_max];
	append_errno(line, buf, err);
	send_fatal(line);
	end_fatally();
}

void diag_out_of_memory()
{
	// The system error text comes from errno as the failed allocation left it, so nothing that may
	// change errno belongs between the failure and this call.
	diag_fatalsys("out of memory");
}

} // namespace sup
