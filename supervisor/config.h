// Configuration files: options for every supervisor ("*") or for one named
// daemon, and environment variables.
#pragma once

#include "seq.h"

namespace sup {

struct ConfigEntry {
	char *name;    // "*" or a daemon name, as written
	Seq *options;  // "--" and an option, in the order written
};

// Loads the system and the user's files and applies their "*" entries and
// then the entries for g.name.  Returns the entry list, which the caller
// frees after the second command-line pass.
[[nodiscard]] Seq *config();

// Reads the file at path and then every file of path".d", appending
// entries to the list and setting environment variables.
void config_load(Seq *entries, const char *path);
// One logical line of a configuration file.
void config_parse(void *entries, const char *path, char *line, int lineno);
void config_create(Seq *entries, const char *name, const char *options);
// Applies every entry for target as options.
void config_process(Seq *entries, const char *target);

} // namespace sup
