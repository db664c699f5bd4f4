#include "proc.h"

#include <cstdio>
#include <cstring>

namespace sup {

namespace {

// The count read of /proc/PID/entry into text, or -1.
ssize_t read_entry(pid_t pid, const char *entry, ProcText &text)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", int(pid), entry);
	return fileio_read_text(path, text, fileio_text_max);
}

} // namespace

const char *proc_stat(pid_t pid, ProcText &text)
{
	if (read_entry(pid, "stat", text) <= 0)
		return nullptr;
	return strrchr(text, ')');
}

const char *proc_comm(pid_t pid, ProcText &text)
{
	ssize_t n = read_entry(pid, "comm", text);
	if (n == -1)
		return nullptr;
	if (n > 0 && text[n - 1] == '\n')
		text[n - 1] = '\0';
	return text;
}

} // namespace sup
