// SPDX-License-Identifier: GPL-2.0
/*
 * A codec for the board tests that behaves as a DisplayPort or HDMI codec
 * does towards its jack: it keeps the jack a machine driver hands it and
 * reports every cable plug to it, until it is given NULL.  Plugs happen on
 * demand: write 1 (plugged) or 0 (unplugged) to
 * /sys/kernel/debug/jack_codec/DEVICE/plug.  Its DAI's names live in the
 * device's memory, as many codecs' do: they are gone once the device is
 * unbound or the module removed.
 */

#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <sound/jack.h>
#include <sound/soc.h>

struct jack_codec {
	struct mutex lock; /* jack */
	struct snd_soc_jack *jack;
	struct dentry *dir;
};

static struct dentry *debug_root;

static int jack_codec_set_jack(struct snd_soc_component *component,
			       struct snd_soc_jack *jack, void *data)
{
	struct jack_codec *codec = snd_soc_component_get_drvdata(component);

	mutex_lock(&codec->lock);
	codec->jack = jack;
	mutex_unlock(&codec->lock);
	dev_info(component->dev, "jack %s\n", jack ? "kept" : "given back");
	return 0;
}

static ssize_t plug_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	struct jack_codec *codec = file->private_data;
	bool plugged;
	int ret;

	ret = kstrtobool_from_user(buf, count, &plugged);
	if (ret)
		return ret;

	mutex_lock(&codec->lock);
	if (codec->jack)
		snd_soc_jack_report(codec->jack, plugged ? SND_JACK_LINEOUT : 0,
				    SND_JACK_LINEOUT);
	pr_info("jack_codec: plug %d %s\n", plugged,
		codec->jack ? "reported" : "with no jack");
	mutex_unlock(&codec->lock);
	return count;
}

static const struct file_operations plug_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = plug_write,
};

static const struct snd_soc_component_driver jack_codec_driver = {
	.name = "jack-codec",
	.set_jack = jack_codec_set_jack,
};

static const struct snd_soc_dai_driver jack_codec_dai = {
	.name = "jack-codec",
	.playback = {
		.stream_name = "Playback",
		.channels_min = 2,
		.channels_max = 8,
		.rates = SNDRV_PCM_RATE_8000_192000,
		.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S24_LE,
	},
};

static void remove_dir(void *dir)
{
	debugfs_remove_recursive(dir);
}

static int jack_codec_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct snd_soc_dai_driver *dai;
	struct jack_codec *codec;
	int ret;

	codec = devm_kzalloc(dev, sizeof(*codec), GFP_KERNEL);
	if (!codec)
		return -ENOMEM;
	mutex_init(&codec->lock);
	platform_set_drvdata(pdev, codec);

	codec->dir = debugfs_create_dir(dev_name(dev), debug_root);
	debugfs_create_file("plug", 0200, codec->dir, codec, &plug_fops);
	ret = devm_add_action_or_reset(dev, remove_dir, codec->dir);
	if (ret)
		return ret;

	dai = devm_kmemdup(dev, &jack_codec_dai, sizeof(*dai), GFP_KERNEL);
	if (!dai)
		return -ENOMEM;
	dai->name = devm_kstrdup(dev, jack_codec_dai.name, GFP_KERNEL);
	if (!dai->name)
		return -ENOMEM;

	return devm_snd_soc_register_component(dev, &jack_codec_driver, dai, 1);
}

static const struct of_device_id jack_codec_of_match[] = {
	{ .compatible = "board-test,jack-codec", },
	{},
};
MODULE_DEVICE_TABLE(of, jack_codec_of_match);

static struct platform_driver jack_codec_platform_driver = {
	.probe = jack_codec_probe,
	.driver = {
		.name = "jack-codec",
		.of_match_table = jack_codec_of_match,
	},
};

static int __init jack_codec_init(void)
{
	int ret;

	debug_root = debugfs_create_dir("jack_codec", NULL);
	ret = platform_driver_register(&jack_codec_platform_driver);
	if (ret)
		debugfs_remove_recursive(debug_root);
	return ret;
}

static void __exit jack_codec_exit(void)
{
	platform_driver_unregister(&jack_codec_platform_driver);
	debugfs_remove_recursive(debug_root);
}

module_init(jack_codec_init);
module_exit(jack_codec_exit);

MODULE_DESCRIPTION("Board tests: a codec that keeps its jack");
MODULE_LICENSE("GPL");
