/* What no supervisor of this kind can avoid, for the benchmarks' floors:
 * every mode first sets the locale from the environment, as the supervisor
 * must at start-up.
 *     floor locale                  sets the locale and exits
 *     floor user                    then also looks up the user's home
 *                                   directory in the password database, as
 *                                   every start of the supervisor does
 *     floor run CMD [ARG...]        then forks, runs CMD and waits for it
 *     floor detach PIDFILE CMD...   then detaches (fork, setsid, fork, the
 *                                   standard descriptors on /dev/null),
 *                                   writes its pid to PIDFILE and runs CMD
 *                                   as its child, waiting for it
 */
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int run(char **argv)
{
	pid_t pid = fork();
	if (pid == -1)
		return 1;
	if (pid == 0) {
		execvp(argv[0], argv);
		_exit(127);
	}
	int status;
	return waitpid(pid, &status, 0) == pid ? 0 : 1;
}

static int detach(const char *pidfile, char **argv)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid == -1;
	setsid();
	if (fork() != 0)
		_exit(0);
	int fd = open("/dev/null", O_RDWR);
	dup2(fd, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	if (fd > 2)
		close(fd);
	FILE *f = fopen(pidfile, "w");
	if (!f)
		return 1;
	fprintf(f, "%d\n", (int)getpid());
	fclose(f);
	return run(argv);
}

int main(int argc, char **argv)
{
	setlocale(LC_ALL, "");
	if (argc >= 2 && strcmp(argv[1], "locale") == 0)
		return 0;
	if (argc >= 2 && strcmp(argv[1], "user") == 0)
		return getpwuid(getuid()) ? 0 : 1;
	if (argc >= 3 && strcmp(argv[1], "run") == 0)
		return run(argv + 2);
	if (argc >= 4 && strcmp(argv[1], "detach") == 0)
		return detach(argv[2], argv + 3);
	return 2;
}
