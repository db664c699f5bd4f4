// SPDX-License-Identifier: GPL-2.0
/*
 * Device-tree nodes whose status changes right after someone looks at it,
 * for the board tests: write "PATH okay" or "PATH disabled" to
 * /sys/kernel/debug/dt_status/after_check.  The node's next availability
 * check answers as the tree says; every later one answers as written.  So
 * a change of the tree lands at an exact point, between a driver's two
 * walks over the nodes it names, with no timing involved.  The answers
 * come from a return probe on of_device_is_available(); the tree itself
 * stays as it is.
 */

#include <linux/debugfs.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/ptrace.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#define MAX_NODES 4

struct change {
	struct device_node *np; /* held until the module goes */
	bool available;		/* the answer once the node was checked */
	bool checked;
	char path[64];
};

static DEFINE_SPINLOCK(lock); /* changes, count */
static struct change changes[MAX_NODES];
static int count;
static struct dentry *debug_root;

struct call {
	const struct device_node *np;
};

static int check_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct call *call = (struct call *)ri->data;

	call->np = (const struct device_node *)regs_get_kernel_argument(regs, 0);
	return 0;
}

static int check_return(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct call *call = (struct call *)ri->data;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&lock, flags);
	for (i = 0; i < count; i++) {
		struct change *c = &changes[i];

		if (c->np != call->np)
			continue;
		if (c->checked) {
			regs_set_return_value(regs, c->available);
		} else {
			c->checked = true;
			pr_info("dt_status: %s checked, %s from now on\n",
				c->path, c->available ? "okay" : "disabled");
		}
	}
	spin_unlock_irqrestore(&lock, flags);
	return 0;
}

static struct kretprobe probe = {
	.kp.symbol_name = "of_device_is_available",
	.entry_handler = check_entry,
	.handler = check_return,
	.data_size = sizeof(struct call),
	.maxactive = 16,
};

static ssize_t after_check_write(struct file *file, const char __user *buf,
				 size_t size, loff_t *ppos)
{
	char line[80], *status;
	struct device_node *np;
	unsigned long flags;
	bool available;
	int ret;

	if (size >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, size))
		return -EFAULT;
	line[size] = '\0';
	strim(line);
	status = strchr(line, ' ');
	if (!status)
		return -EINVAL;
	*status++ = '\0';
	if (!strcmp(status, "okay"))
		available = true;
	else if (!strcmp(status, "disabled"))
		available = false;
	else
		return -EINVAL;
	if (strlen(line) >= sizeof(changes[0].path))
		return -EINVAL;

	np = of_find_node_by_path(line);
	if (!np)
		return -ENOENT;
	ret = -ENOSPC;
	spin_lock_irqsave(&lock, flags);
	if (count < MAX_NODES) {
		changes[count].np = np;
		changes[count].available = available;
		strscpy(changes[count].path, line, sizeof(changes[count].path));
		count++;
		ret = 0;
	}
	spin_unlock_irqrestore(&lock, flags);
	if (ret) {
		of_node_put(np);
		return ret;
	}
	return size;
}

static const struct file_operations after_check_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = after_check_write,
};

static int __init dt_status_init(void)
{
	int ret = register_kretprobe(&probe);

	if (ret)
		return ret;
	debug_root = debugfs_create_dir("dt_status", NULL);
	debugfs_create_file("after_check", 0200, debug_root, NULL,
			    &after_check_fops);
	return 0;
}

static void __exit dt_status_exit(void)
{
	int i;

	debugfs_remove_recursive(debug_root);
	unregister_kretprobe(&probe);
	for (i = 0; i < count; i++)
		of_node_put(changes[i].np);
}

module_init(dt_status_init);
module_exit(dt_status_exit);

MODULE_DESCRIPTION("Board tests: device-tree nodes that change status once checked");
MODULE_LICENSE("GPL");
