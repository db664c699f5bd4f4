// Where output goes: the options that name the destinations of the
// supervisor's own error and debug messages and of the client's standard
// output and error, and their start; deliver.cpp relays to them.
#pragma once

#include <cstddef>

namespace sup {

// Option handlers: the argument is the spec text, a syslog spec
// ("facility.priority") or a file path.
void handle_errlog_option(void *spec);
void handle_dbglog_option(void *spec);
void handle_output_option(void *spec);
void handle_stdout_option(void *spec);
void handle_stderr_option(void *spec);
// size[,count]: client output files and the supervisor's own log files are
// kept at or below size by rotation.
void handle_rotate_option(void *spec);

// Stores spec into one destination pair: its text, and its syslog code
// (facility | priority), 0 when it is no syslog spec.
void store_syslog(char *spec, char **text, int *code);

// Once detached, errors and debug output go to syslog (daemon.err and
// daemon.debug) until the configured destinations start.
void switch_to_syslog();

void start_error_destination();
void start_debug_destination();
void open_client_output_files();

// Prefixes each debug record with "[pid N] " of the process writing it.
int prefix_pid_filter(char **result, const char *text, size_t length);

} // namespace sup
