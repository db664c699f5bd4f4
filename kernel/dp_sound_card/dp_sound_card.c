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
	struct list_head entry; /* in cards, from its claim to unbind */
};

/*
 * The cards whose nodes are taken.  A DAI's component binds to one card
 * only, and when a second card fails to bind it, the ASoC core's clean-up
 * takes it from the first card too: a node that names another card's
 * nodes is refused before its card is registered.
 */
static DEFINE_MUTEX(cards_lock);
static LIST_HEAD(cards);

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

/* The card's nodes: its CPU DAI's (also its platform's), then its codecs'. */
static int card_nodes(const struct dp_card *dp)
{
	return 1 + dp->link.num_codecs;
}

static struct device_node *card_node(const struct dp_card *dp, int i)
{
	return i ? dp->link.codecs[i - 1].of_node : dp->cpu.of_node;
}

static bool card_uses(const struct dp_card *dp, const struct device_node *np)
{
	int i;

	for (i = 0; i < card_nodes(dp); i++)
		if (card_node(dp, i) == np)
			return true;
	return false;
}

static void release_nodes(void *data)
{
	struct dp_card *dp = data;

	mutex_lock(&cards_lock);
	list_del_init(&dp->entry);
	mutex_unlock(&cards_lock);
}

/*
 * Takes the card's nodes for it, -EBUSY when another card has one.  They
 * are given back at unbind, after the card is unregistered, or when probe
 * fails.
 */
static int claim_nodes(struct device *dev, struct dp_card *dp)
{
	struct dp_card *other;
	int i, ret;

	INIT_LIST_HEAD(&dp->entry);
	ret = devm_add_action_or_reset(dev, release_nodes, dp);
	if (ret)
		return ret;

	mutex_lock(&cards_lock);
	list_for_each_entry(other, &cards, entry) {
		for (i = 0; i < card_nodes(dp); i++) {
			if (!card_uses(other, card_node(dp, i)))
				continue;
			dev_err(dev, "DAIs of %pOF already in use by the card of %s\n",
				card_node(dp, i), dev_name(other->card.dev));
			mutex_unlock(&cards_lock);
			return -EBUSY;
		}
	}
	list_add(&dp->entry, &cards);
	mutex_unlock(&cards_lock);
	return 0;
}

static int take_cpu(struct device *dev, struct dp_card *dp)
{
	struct device_node *cpu;
	int ret;

	cpu = of_parse_phandle(dev->of_node, "rockchip,cpu", 0);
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
	return 0;
}

/* First walk: how many of the count codec entries are available. */
static int count_codecs(struct device_node *np, int count)
{
	struct of_phandle_args args;
	int available = 0;
	int i;

	for (i = 0; i < count; i++) {
		if (parse_codec(np, i, &args))
			return -ENODEV;
		if (of_device_is_available(args.np))
			available++;
		of_node_put(args.np);
	}
	return available;
}

/*
 * Second walk: an entry of codecs for each available codec, at most size
 * of them, as the tree may have changed since the first walk; the number
 * filled in.  The DAI name is copied, as the codec's own goes with the
 * codec while the card may stay.
 */
static int fill_codecs(struct device *dev, int count,
		       struct snd_soc_dai_link_component *codecs, int size)
{
	struct of_phandle_args args;
	const char *name;
	int pos = 0;
	int i, ret;

	for (i = 0; i < count && pos < size; i++) {
		if (parse_codec(dev->of_node, i, &args))
			return -ENODEV;
		if (!of_device_is_available(args.np)) {
			of_node_put(args.np);
			continue;
		}
		ret = hold_node(dev, args.np);
		if (ret)
			return ret;
		codecs[pos].of_node = args.np;
		ret = snd_soc_get_dai_name(&args, &name);
		if (ret) {
			dev_err(dev, "XYZZYRSP %s snd_soc_get_dai_name fail %d\n",
				"rockchip_sound_probe", ret);
			return ret;
		}
		codecs[pos].dai_name = devm_kstrdup(dev, name, GFP_KERNEL);
		if (!codecs[pos].dai_name)
			return -ENOMEM;
		pos++;
	}
	return pos;
}

static int take_codecs(struct device *dev, struct dp_card *dp)
{
	struct snd_soc_dai_link_component *codecs;
	int count, available, filled;

	count = of_count_phandle_with_args(dev->of_node, "rockchip,codec",
					   "#sound-dai-cells");
	if (count < 0 || count > MAX_CODECS)
		return -EINVAL;
	if (count == 0)
		return -ENODEV;

	available = count_codecs(dev->of_node, count);
	if (available <= 0)
		return available ? available : -ENODEV;

	codecs = devm_kcalloc(dev, available, sizeof(*codecs), GFP_KERNEL);
	if (!codecs)
		return -ENOMEM;
	filled = fill_codecs(dev, count, codecs, available);
	if (filled <= 0)
		return filled ? filled : -ENODEV;
	dp->link.codecs = codecs;
	dp->link.num_codecs = filled;
	return 0;
}

static int rockchip_sound_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct snd_soc_card *card;
	struct dp_card *dp;
	int ret;

	dp = devm_kzalloc(dev, sizeof(*dp), GFP_KERNEL);
	if (!dp)
		return -ENOMEM;
	dp->card = rockchip_sound_card;
	dp->link = cdndp_dailink;
	card = &dp->card;
	card->dai_link = &dp->link;
	card->dev = dev;

	ret = take_cpu(dev, dp);
	if (ret)
		return ret;
	ret = take_codecs(dev, dp);
	if (ret)
		return ret;
	ret = claim_nodes(dev, dp);
	if (ret)
		return ret;

	platform_set_drvdata(pdev, card);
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
