// SPDX-License-Identifier: GPL-2.0
/*
 * Chip serial number: the SoC's 16-byte eFuse identifier, read through
 * nvmem, folded into two CRC-32 words and served in /proc/qz-cpu-id.
 */

#include <linux/atomic.h>
#include <linux/crc32.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/nvmem-consumer.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/proc_fs.h>
#include <linux/seqlock.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#define PROC_NAME "qz-cpu-id"
#define ID_LEN 16
#define TEXT_LEN 16

u32 system_serial_low;
u32 system_serial_high;
/* A probe may rewrite the pair while /proc is read: readers retry. */
static DEFINE_SEQLOCK(serial_lock);

/* Shared by every reader: set once the text went out, so the next read ends. */
static atomic_t completed = ATOMIC_INIT(0);

static int qz_cpuid_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct nvmem_cell *cell;
	size_t len = 0;
	u32 low, high;
	u8 id[ID_LEN];
	u8 *efuse;
	int i;

	cell = nvmem_cell_get(dev, "id");
	if (IS_ERR(cell)) {
		dev_err(dev, "failed to get id cell: %ld\n", PTR_ERR(cell));
		return PTR_ERR(cell);
	}

	efuse = nvmem_cell_read(cell, &len);
	nvmem_cell_put(cell);
	if (IS_ERR(efuse) || len != ID_LEN) {
		if (IS_ERR(efuse))
			len = 0;
		else
			kfree(efuse);
		dev_err(dev, "invalid id len: %zu\n", len);
		return -EINVAL;
	}

	/* Odd bytes first, then even ones: the order the serial is defined on. */
	for (i = 0; i < ID_LEN / 2; i++) {
		id[i] = efuse[2 * i + 1];
		id[ID_LEN / 2 + i] = efuse[2 * i];
	}
	kfree(efuse);

	low = crc32_le(0, id, ID_LEN / 2);
	high = crc32_le(low, id + ID_LEN / 2, ID_LEN / 2);
	write_seqlock(&serial_lock);
	system_serial_low = low;
	system_serial_high = high;
	write_sequnlock(&serial_lock);

	printk("qz-chipid: id=%08x%08x\n", high, low);

	return 0;
}

static void serial_text(char *text, size_t size)
{
	unsigned int seq;
	u32 low, high;

	do {
		seq = read_seqbegin(&serial_lock);
		low = system_serial_low;
		high = system_serial_high;
	} while (read_seqretry(&serial_lock, seq));
	snprintf(text, size, "%08x%08x", high, low);
}

/*
 * The text once, then end of file, then the text again: the file offset
 * plays no part.  A short buffer gets the first bytes of the text.  A read
 * whose copy faults delivered nothing, so it flips the flag back: the turn
 * stays the text's.
 */
static ssize_t proc_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	char text[32] = { 0 };
	size_t n = min_t(size_t, count, TEXT_LEN);

	if (!count)
		return 0;
	if (atomic_fetch_xor(1, &completed))
		return 0;

	serial_text(text, sizeof(text));
	if (copy_to_user(buf, text, n)) {
		atomic_xor(1, &completed);
		return -EFAULT;
	}

	return n;
}

static const struct proc_ops proc_ops = {
	.proc_read = proc_read,
};

static const struct of_device_id rockchip_cpuinfo_of_match[] = {
	{ .compatible = "rockchip,cpuinfo", },
	{},
};
MODULE_DEVICE_TABLE(of, rockchip_cpuinfo_of_match);

static struct platform_driver qz_cpuid_machine_driver = {
	.probe = qz_cpuid_probe,
	.driver = {
		.name = "qz_chipid",
		.suppress_bind_attrs = true,
		.of_match_table = rockchip_cpuinfo_of_match,
	},
};

static int __init proc_init(void)
{
	int ret;

	ret = platform_driver_register(&qz_cpuid_machine_driver);
	if (ret)
		return ret;

	if (!proc_create(PROC_NAME, 0, NULL, &proc_ops)) {
		platform_driver_unregister(&qz_cpuid_machine_driver);
		return -ENOMEM;
	}

	return 0;
}

static void __exit proc_exit(void)
{
	remove_proc_entry(PROC_NAME, NULL);
	platform_driver_unregister(&qz_cpuid_machine_driver);
}

module_init(proc_init);
module_exit(proc_exit);

MODULE_DESCRIPTION("rockchip cpu-id module");
MODULE_LICENSE("GPL");
MODULE_ALIAS("platform:qzcpuid");
MODULE_SOFTDEP("pre: nvmem_rockchip_efuse");
