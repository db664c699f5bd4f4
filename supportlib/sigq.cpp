#include "sigq.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "diag.h"

namespace sup {

namespace {

struct SignalEntry {
	struct sigaction action;
	SignalHandler handler; // the program's own, or SIG_DFL / SIG_IGN
};

std::array<SignalEntry, sigq_max + 1> sigq_table;
// Written in signal context, read and cleared by the main flow.
volatile sig_atomic_t sigq_counts[sigq_max + 1];
// Both ends non-blocking and close-on-exec; -1 until made.
int wakeup[2] = {-1, -1};

bool in_table(int signo)
{
	return signo >= 0 && signo <= sigq_max;
}

bool is_fault_signal(int signo)
{
	switch (signo) {
	case SIGILL:
	case SIGABRT:
	case SIGBUS:
	case SIGFPE:
	case SIGSEGV:
	case SIGSYS:
		return true;
	default:
		return false;
	}
}

bool is_disposition(SignalHandler handler)
{
	return handler == SIG_DFL || handler == SIG_IGN;
}

} // namespace

int sigq_set_handler(int signo, int flags, SignalHandler handler)
{
	if (!in_table(signo))
		return diag_fail(EINVAL);
	SignalEntry &entry = sigq_table[signo];
	sigemptyset(&entry.action.sa_mask);
	sigaddset(&entry.action.sa_mask, signo);
	entry.action.sa_handler = is_disposition(handler) || is_fault_signal(signo)
					  ? handler
					  : sigq_record;
	entry.action.sa_flags = flags;
	entry.handler = handler;
	sigq_counts[signo] = 0;
	return sigaction(signo, &entry.action, nullptr);
}

void sigq_record(int signo)
{
	if (in_table(signo))
		sigq_counts[signo] = sigq_counts[signo] + 1;
	if (wakeup[1] != -1) {
		int saved = errno; // the interrupted code may be about to read it
		ssize_t ignored = write(wakeup[1], "", 1); // a full pipe wakes anyway
		(void)ignored;
		errno = saved;
	}
}

int sigq_wakeup_fd()
{
	if (wakeup[0] == -1 && pipe2(wakeup, O_NONBLOCK | O_CLOEXEC) == -1)
		return -1;
	return wakeup[0];
}

void sigq_wakeup_drain()
{
	char buf[256];
	if (wakeup[0] != -1)
		while (read(wakeup[0], buf, sizeof buf) > 0) {
		}
}

int sigq_count(int signo)
{
	if (!in_table(signo))
		return diag_fail(EINVAL);
	return sigq_counts[signo];
}

int sigq_dispatch(int signo)
{
	if (!in_table(signo))
		return diag_fail(EINVAL);
	SignalEntry &entry = sigq_table[signo];
	if (!entry.handler || is_disposition(entry.handler))
		return diag_fail(EINVAL);
	sigset_t previous;
	if (sigprocmask(SIG_BLOCK, &entry.action.sa_mask, &previous) == -1)
		return -1;
	entry.handler(signo);
	// Cleared while the signal is still blocked: a delivery during the
	// handler is held until the mask is restored and then counted afresh.
	sigq_counts[signo] = 0;
	return sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void sigq_dispatch_all()
{
	for (int signo = 0; signo <= sigq_max; ++signo)
		if (sigq_counts[signo])
			sigq_dispatch(signo);
}

} // namespace sup
