#include "harness.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <unordered_set>

#include "chan.h"
#include "ident.h"

extern char **environ;

// The supervisor's code and libFuzzer's are linked with --wrap for exit,
// putenv and the C allocator: calls of exit() from inside a target return
// to survives(), putenv()'d strings are remembered, and so are
// allocations while tracking is on.  (C++ allocations and those made
// inside the C library are not wrapped.)
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" int __real_putenv(char *string);
extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__real_realloc(void *p, size_t size);
extern "C" void __real_free(void *p);

namespace {

jmp_buf *exit_target;
std::vector<char *> handed_to_putenv;
std::vector<char *> saved_environment;
bool overgrown;
size_t handed_bytes;
bool tracking;
std::unordered_set<void *> *tracked;

void remember(void *p)
{
	if (tracking && p)
		tracked->insert(p);
}

void forget(void *p)
{
	if (tracking && p)
		tracked->erase(p);
}

// Messages are formatted in full, then dropped here: no write(2) for each.
void discard(void *, const char *text, size_t length)
{
	if (length > 0 && !text)
		fuzz::fail("a message without its text");
}

void release_nothing(void *) {}

sup::MessageChannel *discarding_channel()
{
	return new sup::MessageChannel{sup::ChannelKind::fd, discard, nullptr, release_nothing};
}

} // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
	if (jmp_buf *target = exit_target) {
		exit_target = nullptr;
		longjmp(*target, 1);
	}
	__real_exit(status);
}

extern "C" int __wrap_putenv(char *string)
{
	handed_to_putenv.push_back(string);
	size_t n = strlen(string);
	handed_bytes += n;
	if (n > 16 << 10 || handed_bytes > 32 << 10)
		overgrown = true;
	return __real_putenv(string);
}

extern "C" void *__wrap_malloc(size_t size)
{
	void *p = __real_malloc(size);
	remember(p);
	return p;
}

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
	void *p = __real_calloc(n, size);
	remember(p);
	return p;
}

extern "C" void *__wrap_realloc(void *old, size_t size)
{
	void *p = __real_realloc(old, size);
	if (p || size == 0)
		forget(old);
	remember(p);
	return p;
}

extern "C" void __wrap_free(void *p)
{
	forget(p);
	__real_free(p);
}

namespace fuzz {

void track_allocations()
{
	if (!tracked)
		tracked = new std::unordered_set<void *>;
	tracking = true;
}

void free_tracked()
{
	tracking = false;
	for (void *p : *tracked)
		__real_free(p);
	tracked->clear();
}

void quiet_destinations()
{
	static bool done;
	if (done)
		return;
	done = true;
	for (char **e = environ; *e; ++e)
		saved_environment.push_back(*e);
	saved_environment.push_back(nullptr);
	sup::ident_set_name("daemon");
	sup::ident_set_out(discarding_channel());
	sup::ident_set_err(discarding_channel());
	sup::ident_set_dbg(discarding_channel());
	sup::ident_set_debug_level(9);
}

void add_flag(int *argc, char ***argv, const char *flag)
{
	static std::vector<char *> args;
	if (args.empty())
		args.assign(*argv, *argv + *argc);
	else
		args.pop_back(); // the null that ends it
	args.push_back(const_cast<char *>(flag));
	args.push_back(nullptr);
	*argc = int(args.size() - 1);
	*argv = args.data();
}

bool survives(void (*fn)(void *), void *data)
{
	jmp_buf here;
	if (setjmp(here)) // exit() was called
		return false;
	exit_target = &here;
	fn(data);
	exit_target = nullptr;
	return true;
}

bool environment_overgrown()
{
	return overgrown;
}

void restore_environment()
{
	overgrown = false;
	handed_bytes = 0;
	if (handed_to_putenv.empty())
		return;
	// A fresh copy each time: setenv() may grow the array it is given.
	static std::vector<char *> copy;
	copy = saved_environment;
	environ = copy.data();
	for (char *s : handed_to_putenv)
		free(s);
	handed_to_putenv.clear();
}

std::string text_of(const uint8_t *data, size_t size)
{
	const void *nul = memchr(data, 0, size);
	size_t n = nul ? size_t(static_cast<const uint8_t *>(nul) - data) : size;
	return std::string(reinterpret_cast<const char *>(data), n);
}

std::vector<std::string> split_at_nul(const uint8_t *data, size_t size)
{
	std::vector<std::string> pieces(1);
	for (size_t i = 0; i < size; ++i) {
		if (data[i] == 0)
			pieces.emplace_back();
		else
			pieces.back() += char(data[i]);
	}
	return pieces;
}

void fail(const char *what, const std::string &detail)
{
	fprintf(stderr, "property violated: %s: %s\n", what, detail.c_str());
	abort();
}

} // namespace fuzz
