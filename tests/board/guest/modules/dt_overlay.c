// SPDX-License-Identifier: GPL-2.0
/*
 * Device-tree overlays for the board tests: a compiled overlay written to
 * /sys/kernel/debug/dt_overlay/apply (in one open, any number of writes)
 * is applied as soon as it is whole; a write to .../remove removes the
 * overlay applied last.  The write that completes an overlay fails with
 * the kernel's error when it cannot be applied.
 */

#include <linux/debugfs.h>
#include <linux/libfdt.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/version.h>

#define MAX_OVERLAYS 16
#define MAX_SIZE (1 << 20)

static DEFINE_MUTEX(lock); /* ids, applied */
static int ids[MAX_OVERLAYS];
static int applied;
static struct dentry *debug_root;

/* What one open of "apply" has been given so far. */
struct blob {
	char data[MAX_SIZE] __aligned(8); /* as libfdt wants it */
	size_t size;
	bool done;
};

static int apply(const void *fdt, u32 size)
{
	int ret, id = 0;

	mutex_lock(&lock);
	ret = -ENOSPC;
	if (applied == MAX_OVERLAYS)
		goto out;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0)
	ret = of_overlay_fdt_apply(fdt, size, &id, NULL);
#else
	ret = of_overlay_fdt_apply(fdt, size, &id);
#endif
	if (ret) {
		/* A partly applied overlay is still one to remove. */
		if (id)
			of_overlay_remove(&id);
		goto out;
	}
	ids[applied++] = id;
	pr_info("dt_overlay: applied %d\n", id);
out:
	mutex_unlock(&lock);
	return ret;
}

static int apply_open(struct inode *inode, struct file *file)
{
	file->private_data = kvzalloc(sizeof(struct blob), GFP_KERNEL);
	return file->private_data ? 0 : -ENOMEM;
}

static int apply_release(struct inode *inode, struct file *file)
{
	kvfree(file->private_data);
	return 0;
}

static ssize_t apply_write(struct file *file, const char __user *buf,
			   size_t count, loff_t *ppos)
{
	struct blob *blob = file->private_data;
	ssize_t n;
	int ret;

	if (blob->done)
		return -EINVAL;
	n = simple_write_to_buffer(blob->data, MAX_SIZE, ppos, buf, count);
	if (n < 0)
		return n;
	blob->size = max_t(size_t, blob->size, *ppos);
	if (blob->size < sizeof(struct fdt_header) ||
	    blob->size < fdt_totalsize(blob->data))
		return n;

	blob->done = true;
	ret = apply(blob->data, blob->size);
	return ret ? ret : n;
}

static ssize_t remove_write(struct file *file, const char __user *buf,
			    size_t count, loff_t *ppos)
{
	int ret = -ENOENT;

	mutex_lock(&lock);
	if (applied) {
		ret = of_overlay_remove(&ids[applied - 1]);
		if (!ret)
			applied--;
	}
	mutex_unlock(&lock);
	return ret ? ret : count;
}

static const struct file_operations apply_fops = {
	.owner = THIS_MODULE,
	.open = apply_open,
	.write = apply_write,
	.release = apply_release,
};

static const struct file_operations remove_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = remove_write,
};

static int __init dt_overlay_init(void)
{
	debug_root = debugfs_create_dir("dt_overlay", NULL);
	debugfs_create_file("apply", 0200, debug_root, NULL, &apply_fops);
	debugfs_create_file("remove", 0200, debug_root, NULL, &remove_fops);
	return 0;
}

/* Overlays stay applied: their nodes may be in use. */
static void __exit dt_overlay_exit(void)
{
	debugfs_remove_recursive(debug_root);
}

module_init(dt_overlay_init);
module_exit(dt_overlay_exit);

MODULE_DESCRIPTION("Board tests: device-tree overlays through debugfs");
MODULE_LICENSE("GPL");
