#include "proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace sup {

namespace {

// The count read of /proc/PID/entry into text, or -1.
ssize_t read_entry(pid_t pid, const char *entry, ProcText &text)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", int(pid), entry);
	return fileio_read_text(path, text, fileio_text_max);
}

// The group of process pid, or -1 for a zombie and for anything
// unreadable.
pid_t live_group_of(pid_t pid)
{
	// "pid (command) state ppid pgrp ...".
	ProcText stat;
	const char *end = proc_stat(pid, stat);
	char state;
	int ppid, pgrp;
	if (!end || sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 ||
	    state == 'Z')
		return -1;
	return pgrp;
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

int proc_group_has_live(pid_t pgid)
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return -1;
	int found = 0;
	while (struct dirent *entry = readdir(proc)) {
		if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
			continue;
		if (live_group_of(pid_t(atoi(entry->d_name))) == pgid) {
			found = 1;
			break;
		}
	}
	closedir(proc);
	return found;
}

} // namespace sup
