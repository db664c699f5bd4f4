// The supervisor's single, statically initialised, process-wide state.
// Every part of the supervisor reads and writes g directly.  Strings held
// here are never freed before exit.  A setting or a state that one file
// alone uses lives in that file, not here.
#pragma once

#include <cstddef>
#include <pwd.h>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <syslog.h>
#include <termios.h>

#include "chan.h"
#include "rotate.h"
#include "seq.h"

namespace sup {

// Syslog codes of the default error and debug destinations: daemon.err
// (27) and daemon.debug (31).
constexpr int default_errlog_syslog = chan_syslog_code(LOG_DAEMON, LOG_ERR);
constexpr int default_dbglog_syslog = chan_syslog_code(LOG_DAEMON, LOG_DEBUG);

// Respawn settings and their initial values.
constexpr int default_acceptable = 300;
constexpr int default_attempts = 5;
constexpr int default_delay = 300;
constexpr int default_limit = 0;

struct SupervisorState {
	int ac = 0;
	char **av = nullptr;
	char **cmd = nullptr;
	char *cmdpath = nullptr;
	char *name = nullptr;
	char *pidfile_path = nullptr;
	char *pidfiles = nullptr;
	char *pidfile = nullptr;
	char *user = nullptr;  // into user_buf
	char *group = nullptr; // into group_buf; none without a group
	char user_buf[8192] = {};
	char group_buf[8192] = {};
	char *chroot = nullptr;
	char *chdir = nullptr;
	char *command = nullptr;
	int umask = 022;
	int init_groups = 0;
	int invoking_uid = 0;
	int uid = 0;
	int gid = 0;
	Seq *env = nullptr; // "var=val" texts, created on first use
	char **envp = nullptr;
	int inherit = 0;
	int respawn = 0;
	int acceptable = default_acceptable;
	int attempts = default_attempts;
	int delay = default_delay;
	int limit = default_limit;
	int idiot = 0;
	int attempt = 0;
	int burst = 0;
	int foreground = 0;
	int pty = 0;
	int noecho = 0;
	int bind = 0; // no option sets it; only the settings report shows it
	int core = 0;
	int unsafe = 0;
	int safe = 0;
	char *stdout = nullptr;
	char *stderr = nullptr;
	char *errlog = nullptr;
	char *dbglog = nullptr;
	int stdout_syslog = 0;
	int stderr_syslog = 0;
	int errlog_syslog = default_errlog_syslog;
	int dbglog_syslog = default_dbglog_syslog;
	int client_outfd = -1;
	int client_errfd = -1;
	char *config = nullptr;
	int noconfig = 0;
	int read_eof = 1;
	pid_t pid = 0;
	dev_t clientpid_dev = 0;
	ino_t clientpid_ino = 0;
	int in = -1;
	int out = -1;
	int err = -1;
	int pty_user_fd = -1;
	char pty_device_name[64] = {};
	size_t pty_device_name_size = sizeof pty_device_name;
	int stop = 0;
	int running = 0;
	int restart = 0;
	int restarting = 0; // SIGUSR1 asked for a new client, unjudged
	time_t spawn_time = 0;
	int done_options = 0;
	int done_chroot = 0;
	int done_user = 0;
	int done_config = 0;
	struct termios stdin_termios = {};
	struct winsize stdin_winsize = {};
	int stdin_raw = 0;
	int stdin_eof = 0;
	int terminated = 0;
	int received_sigchld = 0;
	char *signame = nullptr;
	int signo = 0;
	int list = 0;
	int stop_timeout = 0; // --stop-timeout: seconds from SIGTERM to SIGKILL
	int wait = 0;         // --wait: seconds --stop or --restart waits
	// Readiness: the options, and what the current client has said.
	int notify_fd = 0;        // --notify-fd: its descriptor, 0 for none
	int notify_socket = 0;    // --notify-socket
	int client_ready = 0;     // the current client reported ready
	int clients_started = 0;  // clients started so far
	char client_status[256] = {}; // the current client's last STATUS= text
	char *rotate = nullptr; // --rotate, as given
	Rotation *stdout_rotation = nullptr; // client_outfd's file; one file, one record
	Rotation *stderr_rotation = nullptr; // client_errfd's
	int timestamp = 0; // --timestamp: a StampForm (stamp.h), 0 for none
	// --process-group and --delay=#,max; off unless given.
	int process_group = 0;    // the client leads a group, signalled whole
	int delay_max = 0;        // the delay doubles up to this; 0: fixed
	int delay_step = 0;       // doublings since the counts were last reset
	long spawn_uptime = 0;    // CLOCK_BOOTTIME seconds at the last start
};

static_assert(sizeof(dev_t) == 8 && sizeof(ino_t) == 8 && sizeof(time_t) == 8,
	      "device, inode and time fields are 64-bit");

extern SupervisorState g;

// Whether the supervisor runs as root now.  Once privileges are revoked the
// real and the effective user are one; after --user it is that user.  Root
// checks what it runs and reads and keeps environment references literal.
[[nodiscard]] bool running_as_root();
// Whether root started the supervisor, whatever user it has become since.
[[nodiscard]] bool invoked_by_root();
// The user the supervisor works for: the --user user, else the real user;
// null when the password database does not know it.
struct passwd *target_user();

} // namespace sup
