// SPDX-License-Identifier: GPL-2.0
/*
 * Machine driver for DisplayPort audio: the SoC's I2S controller (CPU DAI
 * and DMA platform) feeding the DisplayPort controller's audio input, as
 * one card with one PCM link and a DisplayPort jack.
 */

#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <sound/jack.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#define DRV_NAME "rockchip-cdndp-sound"
#define MAX_CODECS 2

/*
 * Everything probe fills in, one per card node: a second node gets a card
 * of its own, and a deferred probe starts from a clean copy.
 */
struct dp_card {
	struct snd_soc_card card;
	struct snd_soc_dai_link link;
	struct snd_soc_dai_link_component cpu;
	struct snd_soc_dai_link_component platform;
	struct snd_soc_jack jack;
};

static int rockchip_sound_cdndp_hw_params(struct snd_pcm_substream *substream,
					  struct snd_pcm_hw_params *params)
{
	struct snd_soc_pcm_runtime *rtd = snd_soc_substream_to_rtd(substream);
	struct snd_soc_dai *cpu_dai = snd_soc_rtd_to_cpu(rtd, 0);
	unsigned int mclk;
	int ret;

	switch (params_rate(params)) {
	case 8000:
	case 16000:
	case 24000:
	case 32000:
	case 48000:
	case 64000:
	case 96000:
		mclk = 12288000;
		break;
	case 11025:
	case 22050:
	case 44100:
	case 88200:
		mclk = 11289600;
		break;
	case 176400:
		mclk = 22579200;
		break;
	case 192000:
		mclk = 24576000;
		break;
	default:
		return -EINVAL;
	}

	ret = snd_soc_dai_set_sysclk(cpu_dai, 0, mclk, SND_SOC_CLOCK_OUT);
	/* A DAI without a clock to set is fine. */
	if (ret && ret != -ENOTSUPP) {
		dev_err(cpu_dai->dev, "Can't set cpu clock %d\n", ret);
		return ret;
	}

	return 0;
}

static int rockchip_sound_cdndp_init(struct snd_soc_pcm_runtime *rtd)
{
	struct snd_soc_card *card = rtd->card;
	struct dp_card *dp = container_of(card, struct dp_card, card);
	struct snd_soc_component *component = snd_soc_rtd_to_codec(rtd, 0)->component;
	int ret;

	ret = snd_soc_card_jack_new(card, "DP Jack", SND_JACK_LINEOUT,
				    &dp->jack);
	if (ret) {
		dev_err(card->dev, "Can't create DP Jack %d\n", ret);
		return ret;
	}

	return snd_soc_component_set_jack(component, &dp->jack, NULL);
}

/*
 * The codec keeps the jack it was given and reports every plug to it: take
 * it back before the card (and the jack with it) goes away.
 */
static void rockchip_sound_cdndp_exit(struct snd_soc_pcm_runtime *rtd)
{
	snd_soc_component_set_jack(snd_soc_rtd_to_codec(rtd, 0)->component,
				   NULL, NULL);
}

static const struct snd_soc_ops rockchip_sound_cdndp_ops = {
	.hw_params = rockchip_sound_cdndp_hw_params,
};

/* The link's components are set at probe, in the card's own record. */
static const struct snd_soc_dai_link cdndp_dailink = {
	.name = "DP",
	.stream_name = "DP PCM",
	.init = rockchip_sound_cdndp_init,
	.exit = rockchip_sound_cdndp_exit,
	.ops = &rockchip_sound_cdndp_ops,
	.dai_fmt = SND_SOC_DAIFMT_I2S | SND_SOC_DAIFMT_NB_NF |
		   SND_SOC_DAIFMT_CBS_CFS,
};

static const struct snd_soc_card rockchip_sound_card = {
	.name = "rockchip-cdndp-sound",
	.owner = THIS_MODULE,
	.num_links = 1,
};

static void put_node(void *np)
{
	of_node_put(np);
}

/*
 * The caller's reference to np is put when probe fails or at unbind,
 * whichever comes first.
 */
static int hold_node(struct device *dev, struct device_node *np)
{
	return devm_add_action_or_reset(dev, put_node, np);
}

/*
 * Entry index of "rockchip,codec" with its argument cells, so that both
 * walks below see the same entries whatever "#sound-dai-cells" says.
 */
static int parse_codec(struct device_node *np, int index,
		       struct of_phandle_args *args)
{
	return of_parse_phandle_with_args(np, "rockchip,codec",
					  "#sound-dai-cells", index, args);
}

static int rockchip_sound_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	struct snd_soc_dai_link_component *codecs;
	struct of_phandle_args args;
	struct device_node *cpu;
	struct snd_soc_card *card;
	struct dp_card *dp;
	int count, available, pos, i, ret;

	dp = devm_kzalloc(dev, sizeof(*dp), GFP_KERNEL);
	if (!dp)
		return -ENOMEM;
	dp->card = rockchip_sound_card;
	dp->link = cdndp_dailink;
	card = &dp->card;
	card->dai_link = &dp->link;

	cpu = of_parse_phandle(np, "rockchip,cpu", 0);
	if (!cpu) {
		dev_err(dev, "Property 'rockchip,cpu' missing or invalid\n");
		return -EINVAL;
	}
	ret = hold_node(dev, cpu);
	if (ret)
		return ret;
	dp->cpu.of_node = cpu;
	dp->platform.of_node = cpu;
	dp->link.cpus = &dp->cpu;
	dp->link.num_cpus = 1;
	dp->link.platforms = &dp->platform;
	dp->link.num_platforms = 1;

	count = of_count_phandle_with_args(np, "rockchip,codec",
					   "#sound-dai-cells");
	if (count < 0 || count > MAX_CODECS)
		return -EINVAL;
	if (count == 0)
		return -ENODEV;

	available = 0;
	for (i = 0; i < count; i++) {
		if (parse_codec(np, i, &args))
			return -ENODEV;
		if (of_device_is_available(args.np))
			available++;
		of_node_put(args.np);
	}
	if (!available)
		return -ENODEV;

	codecs = devm_kcalloc(dev, available, sizeof(*codecs), GFP_KERNEL);
	if (!codecs)
		return -ENOMEM;
	dp->link.codecs = codecs;
	dp->link.num_codecs = available;

	pos = 0;
	for (i = 0; i < count; i++) {
		ret = parse_codec(np, i, &args);
		if (ret)
			return -ENODEV;
		if (!of_device_is_available(args.np)) {
			of_node_put(args.np);
			continue;
		}
		ret = hold_node(dev, args.np);
		if (ret)
			return ret;
		codecs[pos].of_node = args.np;
		ret = snd_soc_get_dai_name(&args, &codecs[pos].dai_name);
		if (ret) {
			dev_err(dev, "XYZZYRSP %s snd_soc_get_dai_name fail %d\n",
				__func__, ret);
			return ret;
		}
		pos++;
	}

	platform_set_drvdata(pdev, card);
	card->dev = dev;
	ret = devm_snd_soc_register_card(dev, card);
	if (ret) {
		dev_err(dev, "%s snd_soc_register_card fail %d\n",
			__func__, ret);
		return ret;
	}

	return 0;
}

static const struct of_device_id rockchip_sound_of_match[] = {
	{ .compatible = "rockchip,cdndp-sound", },
	{},
};
MODULE_DEVICE_TABLE(of, rockchip_sound_of_match);

static struct platform_driver rockchip_sound_driver = {
	.probe = rockchip_sound_probe,
	.driver = {
		.name = DRV_NAME,
		.of_match_table = rockchip_sound_of_match,
		.pm = &snd_soc_pm_ops,
	},
};
module_platform_driver(rockchip_sound_driver);

MODULE_DESCRIPTION("Rockchip CDN DP Machine Driver");
MODULE_LICENSE("GPL v2");
MODULE_ALIAS("platform:" DRV_NAME);
