/* A client for the benchmarks: appends "PID START END\n" (CLOCK_MONOTONIC,
 * nanoseconds: when it began, and just before it ends or sleeps) to FILE
 * with one write, then exits, or with "sleep" waits until a signal ends it;
 * given FD as well, it then reports ready with a newline on that descriptor.
 *     probe FILE [sleep [FD]]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv)
{
	long long start = now();
	if (argc < 2)
		return 2;
	int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
	if (fd == -1)
		return 1;
	char line[96];
	int n = snprintf(line, sizeof line, "%d %lld %lld\n", (int)getpid(), start, now());
	if (write(fd, line, (size_t)n) != n)
		return 1;
	close(fd);
	if (argc > 3) {
		int ready = atoi(argv[3]);
		if (write(ready, "\n", 1) != 1)
			return 1;
		close(ready);
	}
	if (argc > 2 && strcmp(argv[2], "sleep") == 0)
		for (;;)
			pause();
	return 0;
}
