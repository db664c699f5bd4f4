#include "sigq.h"

#include <array>
#include <cerrno>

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
