/* Starts a command N times, one after the other, each waited for, and
 * prints the mean wall time of one run in microseconds.  A shell's fork
 * would cost more than some of the commands measured, so it starts them
 * with posix_spawn (a vfork-like start) to keep its own share small.  The
 * command's output goes to /dev/null.
 *     repeat N CMD [ARG...]
 * Exits 1 when a run cannot be started or does not exit normally.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static double now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	int runs = atoi(argv[1]);
	if (runs < 1)
		return 2;
	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&quiet, 1, 2);
	double start = now_us();
	for (int i = 0; i < runs; i++) {
		pid_t pid;
		int status;
		if (posix_spawnp(&pid, argv[2], &quiet, NULL, argv + 2, environ) != 0)
			return 1;
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
			return 1;
	}
	printf("%.1f\n", (now_us() - start) / runs);
	return 0;
}
