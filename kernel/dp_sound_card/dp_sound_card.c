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

static struct snd_soc_jack cdn_dp_card_jack;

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
	struct snd_soc_component *component = snd_soc_rtd_to_codec(rtd, 0)->component;
	int ret;

	ret = snd_soc_card_jack_new(card, "DP Jack", SND_JACK_LINEOUT,
				    &cdn_dp_card_jack);
	if (ret) {
		dev_err(card->dev, "Can't create DP Jack %d\n", ret);
		return ret;
	}

	return snd_soc_component_set_jack(component, &cdn_dp_card_jack, NULL);
}

static const struct snd_soc_ops rockchip_sound_cdndp_ops = {
	.hw_params = rockchip_sound_cdndp_hw_params,
};

SND_SOC_DAILINK_DEFS(dp,
	DAILINK_COMP_ARRAY(COMP_EMPTY()),
	DAILINK_COMP_ARRAY(COMP_CODEC(NULL, "spdif-hifi")),
	DAILINK_COMP_ARRAY(COMP_EMPTY()));

static struct snd_soc_dai_link cdndp_dailink = {
	.name = "DP",
	.stream_name = "DP PCM",
	.init = rockchip_sound_cdndp_init,
	.ops = &rockchip_sound_cdndp_ops,
	.dai_fmt = SND_SOC_DAIFMT_I2S | SND_SOC_DAIFMT_NB_NF |
		   SND_SOC_DAIFMT_CBS_CFS,
	SND_SOC_DAILINK_REG(dp),
};

static struct snd_soc_card rockchip_sound_card = {
	.name = "rockchip-cdndp-sound",
	.owner = THIS_MODULE,
	.dai_link = &cdndp_dailink,
	.num_links = 1,
};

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
	struct snd_soc_card *card = &rockchip_sound_card;
	struct device_node *np = pdev->dev.of_node;
	struct snd_soc_dai_link_component *codecs;
	struct of_phandle_args args;
	struct device_node *cpu;
	int count, available, pos, i, ret;

	cpu = of_parse_phandle(np, "rockchip,cpu", 0);
	if (!cpu) {
		dev_err(&pdev->dev,
			"Property 'rockchip,cpu' missing or invalid\n");
		return -EINVAL;
	}
	cdndp_dailink.platforms->of_node = cpu;
	cdndp_dailink.cpus->of_node = cpu;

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

	codecs = devm_kcalloc(&pdev->dev, available, sizeof(*codecs),
			      GFP_KERNEL);
	if (!codecs)
		return -ENOMEM;
	cdndp_dailink.codecs = codecs;
	cdndp_dailink.num_codecs = available;

	pos = 0;
	for (i = 0; i < count; i++) {
		ret = parse_codec(np, i, &args);
		if (ret)
			return -ENODEV;
		if (!of_device_is_available(args.np)) {
			of_node_put(args.np);
			continue;
		}
		codecs[pos].of_node = args.np;
		ret = snd_soc_get_dai_name(&args, &codecs[pos].dai_name);
		if (ret) {
			dev_err(&pdev->dev,
				"XYZZYRSP %s snd_soc_get_dai_name fail %d\n",
				__func__, ret);
			return ret;
		}
		pos++;
	}

	platform_set_drvdata(pdev, card);
	card->dev = &pdev->dev;
	ret = devm_snd_soc_register_card(&pdev->dev, card);
	if (ret) {
		dev_err(&pdev->dev, "%s snd_soc_register_card fail %d\n",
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
