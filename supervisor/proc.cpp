#include "proc.h"

#include <cstdio>
#include <cstring>

namespace sup {

const char *proc_stat(pid_t pid, ProcText &text)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
	if (fileio_read_text(path, text, fileio_text_max) <= 0)
		return nullptr;
	return strrchr(text, ')');
}

} // namespace sup
