/*
 * The board tests' helper inside the guest: reads a file with a chosen
 * buffer size, sets PCM hardware parameters and lists a card's controls,
 * through the kernel's own interfaces (no alsa-lib on the board image).
 *   boardcheck read FILE SIZE COUNT   COUNT reads of SIZE bytes each
 *   boardcheck fault FILE             one read into an unmapped page
 *   boardcheck hwparams PCMDEV RATE   S16_LE, 2 channels, at RATE
 *   boardcheck controls CTLDEV        one control name per line
 *   boardcheck control CTLDEV NAME    the value of one boolean control
 *   boardcheck readers FILE STOPFILE  reads until STOPFILE exists, then
 *                                     prints each distinct result's count
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sound/asound.h>

#define GUARD 64

static int open_or_die(const char *path, int flags)
{
	int fd = open(path, flags);

	if (fd < 0) {
		printf("open %s: %s\n", path, strerror(errno));
		exit(1);
	}
	return fd;
}

/* Each read lands in a buffer followed by guard bytes, which must stay. */
static int check_read(const char *path, size_t size, int count)
{
	unsigned char *buf = malloc(size + GUARD);
	int fd = open_or_die(path, O_RDONLY);

	for (int i = 1; i <= count; i++) {
		memset(buf, '#', size + GUARD);
		ssize_t n = read(fd, buf, size);
		if (n < 0) {
			printf("read %d: -1 %s\n", i, strerrorname_np(errno));
			continue;
		}
		printf("read %d: %zd \"%.*s\"\n", i, n, (int)n, (char *)buf);
		for (size_t j = n; j < size + GUARD; j++) {
			if (buf[j] != '#') {
				printf("read %d: byte %zu written past the result\n", i, j);
				break;
			}
		}
	}
	close(fd);
	free(buf);
	return 0;
}

static int check_fault(const char *path)
{
	long page = sysconf(_SC_PAGESIZE);
	void *hole = mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	int fd = open_or_die(path, O_RDONLY);
	ssize_t n = read(fd, hole, 64);

	printf("fault: %zd %s\n", n, n < 0 ? strerrorname_np(errno) : "");
	close(fd);
	return 0;
}

static void mask_only(struct snd_pcm_hw_params *p, int param, unsigned int bit)
{
	struct snd_mask *m = &p->masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];

	memset(m, 0, sizeof(*m));
	m->bits[bit / 32] = 1u << (bit % 32);
}

static void interval_only(struct snd_pcm_hw_params *p, int param, unsigned int value)
{
	struct snd_interval *i = &p->intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];

	i->min = value;
	i->max = value;
	i->integer = 1;
}

/* Everything open, as a fresh configuration space, then narrowed. */
static void hw_params_any(struct snd_pcm_hw_params *p)
{
	memset(p, 0, sizeof(*p));
	for (size_t k = 0; k < sizeof(p->masks) / sizeof(p->masks[0]); k++)
		memset(&p->masks[k], 0xff, sizeof(p->masks[k]));
	for (size_t k = 0; k < sizeof(p->intervals) / sizeof(p->intervals[0]); k++) {
		p->intervals[k].min = 0;
		p->intervals[k].max = UINT_MAX;
	}
	p->rmask = ~0u;
	p->info = ~0u;
}

static int check_hwparams(const char *dev, unsigned int rate)
{
	struct snd_pcm_hw_params p;
	int fd = open_or_die(dev, O_RDWR);

	hw_params_any(&p);
	mask_only(&p, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
	mask_only(&p, SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_FORMAT_S16_LE);
	mask_only(&p, SNDRV_PCM_HW_PARAM_SUBFORMAT, SNDRV_PCM_SUBFORMAT_STD);
	interval_only(&p, SNDRV_PCM_HW_PARAM_CHANNELS, 2);
	interval_only(&p, SNDRV_PCM_HW_PARAM_RATE, rate);
	if (ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) < 0)
		printf("hw_params %u: %s\n", rate, strerrorname_np(errno));
	else
		printf("hw_params %u: ok\n", rate);
	close(fd);
	return 0;
}

static int check_controls(const char *dev)
{
	struct snd_ctl_elem_list list;
	int fd = open_or_die(dev, O_RDONLY);

	memset(&list, 0, sizeof(list));
	if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0) {
		printf("controls: %s\n", strerror(errno));
		return 1;
	}
	list.space = list.count;
	list.pids = calloc(list.count + 1, sizeof(*list.pids));
	if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0) {
		printf("controls: %s\n", strerror(errno));
		return 1;
	}
	for (unsigned int k = 0; k < list.used; k++)
		printf("control: %s\n", (char *)list.pids[k].name);
	free(list.pids);
	close(fd);
	return 0;
}

static int check_control(const char *dev, const char *name)
{
	struct snd_ctl_elem_value value;
	int fd = open_or_die(dev, O_RDONLY);

	memset(&value, 0, sizeof(value));
	value.id.iface = SNDRV_CTL_ELEM_IFACE_CARD;
	snprintf((char *)value.id.name, sizeof(value.id.name), "%s", name);
	if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &value) < 0)
		printf("%s: %s\n", name, strerrorname_np(errno));
	else
		printf("%s: %ld\n", name, value.value.integer.value[0]);
	close(fd);
	return 0;
}

/* Reads of 64 bytes, as fast as they come, tallied by result. */
static int check_readers(const char *path, const char *stop)
{
	enum { KINDS = 16 };
	char seen[KINDS][80];
	long counts[KINDS] = { 0 };
	int kinds = 0;
	int fd = open_or_die(path, O_RDONLY);

	for (long i = 0; (i & 63) || access(stop, F_OK) != 0; i++) {
		char buf[64], result[80];
		ssize_t n = read(fd, buf, sizeof(buf));

		if (n < 0)
			snprintf(result, sizeof(result), "-1 %s", strerrorname_np(errno));
		else
			snprintf(result, sizeof(result), "%zd \"%.*s\"", n, (int)n, buf);
		int k = 0;
		while (k < kinds && strcmp(seen[k], result) != 0)
			k++;
		if (k == kinds) {
			if (kinds == KINDS) {
				printf("too many different results\n");
				return 1;
			}
			strcpy(seen[kinds++], result);
		}
		counts[k]++;
	}
	close(fd);
	for (int k = 0; k < kinds; k++)
		printf("%ld %s\n", counts[k], seen[k]);
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 5 && strcmp(argv[1], "read") == 0)
		return check_read(argv[2], strtoul(argv[3], NULL, 0), atoi(argv[4]));
	if (argc == 3 && strcmp(argv[1], "fault") == 0)
		return check_fault(argv[2]);
	if (argc == 4 && strcmp(argv[1], "hwparams") == 0)
		return check_hwparams(argv[2], strtoul(argv[3], NULL, 0));
	if (argc == 3 && strcmp(argv[1], "controls") == 0)
		return check_controls(argv[2]);
	if (argc == 4 && strcmp(argv[1], "control") == 0)
		return check_control(argv[2], argv[3]);
	if (argc == 4 && strcmp(argv[1], "readers") == 0)
		return check_readers(argv[2], argv[3]);
	fprintf(stderr, "usage: boardcheck read|fault|hwparams|controls|control|readers ...\n");
	return 2;
}
