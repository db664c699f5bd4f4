"""dp_sound_card on the emulated board, with the kernel's ASoC test
components as the I2S controller (CPU DAI and platform) and as the
DisplayPort codec.  The system clock a hardware-parameters request sets
is watched with a kprobe event on snd_soc_dai_set_sysclk."""
import re

import pytest

from conftest import keep_off, let_on, probe_failed

# A test component has one DAI per graph endpoint, named after its node
# ("dp.0"; a CPU component with a single DAI: "i2s").  With an argument
# cell it gets two, which the cell picks from.
COMPONENT = """
	%(label)s: %(name)s {
		compatible = "%(compatible)s";
		#sound-dai-cells = <%(cells)d>;
		status = "%(status)s";
		ports {
			#address-cells = <1>;
			#size-cells = <0>;
%(ports)s		};
	};
"""
PORT = "\t\t\tport@%d { reg = <%d>; endpoint { }; };\n"


def component(label, compatible="test-codec-verbose", cells=0, status="okay"):
    ports = "".join(PORT % (n, n) for n in range(1 + cells))
    return COMPONENT % dict(label=label, name=label.replace("_", "-"),
                            compatible=compatible, cells=cells,
                            status=status, ports=ports)


I2S = component("i2s", "test-cpu-verbose")
DRIVER_NAME = "rockchip-cdndp-sound"

JACK_CODEC = """
	%s: %s {
		compatible = "board-test,jack-codec";
		#sound-dai-cells = <0>;
	};
"""


def card(name, properties):
    body = "".join(f"\t\t{p};\n" for p in properties)
    return (f'\n\t{name} {{\n\t\tcompatible = "rockchip,cdndp-sound";\n'
            f"{body}\t}};\n")


def tree(*nodes):
    return "/ {" + "".join(nodes) + "};"


# Sample rate -> system clock, and the rates the card must refuse: 12000
# is refused by the DAIs already, 352800 only by the machine driver.  The
# test DAIs refuse 24000 too, so its row of the table is not reached here.
CLOCKS = {8000: 12288000, 16000: 12288000, 32000: 12288000,
          48000: 12288000, 64000: 12288000, 96000: 12288000,
          11025: 11289600, 22050: 11289600, 44100: 11289600,
          88200: 11289600, 176400: 22579200, 192000: 24576000}
REFUSED = (12000, 352800)

SYSCLK_PROBE = ("p:sysclk snd_soc_dai_set_sysclk"
                " clk_id=%x1:s32 freq=%x2:u32 dir=%x3:s32")
SYSCLK_RESULT = "r:sysclk_result snd_soc_dai_set_sysclk result=$retval:s32"
TRACE = "/sys/kernel/tracing"
PCM = "/dev/snd/pcmC0D0p"


def hw_params_check(rate, pcm=PCM):
    return (f"r{rate}", f"echo > {TRACE}/trace; boardcheck hwparams {pcm} {rate};"
                        f" grep -o 'sysclk[_a-z]*:.*' {TRACE}/trace |"
                        " sed 's/.*) //'")


def wait_for_card(seconds=10):
    return (f"for i in $(seq {seconds * 10}); do"
            " grep -q rockchip-cdndp-sound /proc/asound/cards && break;"
            " sleep 0.1; done; cat /proc/asound/cards /proc/asound/pcm")


# One codec.  The card is first held back twice: before any component
# exists (no codec DAI name), then with the codec bound but the CPU DAI
# kept off its driver (card registration deferred).
SINGLE_DTS = tree(I2S, component("dp"),
                  card("sound", ["rockchip,cpu = <&i2s>", "rockchip,codec = <&dp>"]))
SINGLE_CHECKS = [
    ("no_components", "modprobe dp_sound_card && cat /proc/asound/cards"),
    ("no_cpu", "echo none > /sys/bus/platform/devices/i2s/driver_override;"
               " modprobe snd-soc-test-component && sleep 1;"
               " cat /proc/asound/cards"),
    ("card", "echo test-component >"
             " /sys/bus/platform/devices/i2s/driver_override;"
             " echo i2s > /sys/bus/platform/drivers_probe; "
             + wait_for_card()),
    ("controls", "boardcheck controls /dev/snd/controlC0"),
    ("kprobe", f"echo '{SYSCLK_PROBE}' > {TRACE}/kprobe_events &&"
               f" echo 1 > {TRACE}/events/kprobes/sysclk/enable"),
    *[hw_params_check(rate) for rate in [*CLOCKS, *REFUSED]],
    ("unload", f"echo 0 > {TRACE}/events/kprobes/sysclk/enable;"
               f" echo > {TRACE}/kprobe_events;"
               " rmmod dp_sound_card && cat /proc/asound/cards &&"
               " rmmod snd-soc-test-component snd-soc-core"),
]


# Device-tree properties of a card node -> the probe result that the
# driver core reports for it.  The "same_" nodes name DAIs of the card
# "sound", which comes first: its CPU DAI, its codec DAI, or the other DAI
# of its codec (a component binds to one card only).
REJECTED = {
    "both_disabled": (["rockchip,cpu = <&i2s>",
                       "rockchip,codec = <&off_a>, <&off_b>"], -19),
    "three_codecs": (["rockchip,cpu = <&i2s>",
                      "rockchip,codec = <&off_a>, <&off_b>, <&i2s>"], -22),
    "no_codec": (["rockchip,cpu = <&i2s>"], -22),
    "no_cpu": (["rockchip,codec = <&off_a>"], -22),
    "same_cpu": (["rockchip,cpu = <&i2s>", "rockchip,codec = <&codec_c>"], -16),
    "same_codec": (["rockchip,cpu = <&i2s_c>", "rockchip,codec = <&codec_b 1>"], -16),
    "same_codec_component": (["rockchip,cpu = <&i2s_c>",
                              "rockchip,codec = <&codec_b 0>"], -16),
}
# The node of "sound" that each "same_" node names.
SHARED = {"same_cpu": "/i2s", "same_codec": "/codec-b",
          "same_codec_component": "/codec-b"}

# Helpers of the checks that look at several cards.
DRIVER = "/sys/bus/platform/drivers/" + DRIVER_NAME
CARD_HELPERS = f"""\
# card DEVICE: the card number of a card node's device, if it has a card
card() {{ c=$(ls /sys/bus/platform/devices/$1/sound 2>/dev/null); echo ${{c#card}}; }}
stream() {{ boardcheck hwparams /dev/snd/pcmC$(card $1)D0p $2; }}
# the card nodes that have a card
with_cards() {{ for d in $(ls {DRIVER}); do [ -n "$(card $d)" ] && echo $d; done; }}
"""
DT_STATUS = "/sys/kernel/debug/dt_status/after_check"


# A card with two codec entries with an argument cell each; the first
# codec is disabled, so the card has the second one's DAI 1.  The CPU DAI
# here has no clock to set (plain "test-cpu").  Beside it, the card nodes
# that probe must refuse, and two whose codecs change between probe's two
# walks over them (guest/modules/dt_status.c): "grows" sees its second
# codec disabled in the first walk and available in the second, "shrinks"
# its first codec the other way round.
VARIANT_CARDS = ["sound", *[name.replace("_", "-") for name in REJECTED],
                 "grows", "shrinks"]
VARIANTS_DTS = tree(component("i2s", "test-cpu"),
                    component("codec_a", cells=1, status="disabled"),
                    component("codec_b", cells=1),
                    component("off_a", status="disabled"),
                    component("off_b", status="disabled"),
                    component("i2s_c", "test-cpu"), component("codec_c"),
                    component("i2s_g", "test-cpu"), component("grow_a"),
                    component("grow_b", status="disabled"),
                    component("i2s_s", "test-cpu"), component("shrink_a"),
                    component("shrink_b"),
                    card("sound", ["rockchip,cpu = <&i2s>",
                                   "rockchip,codec = <&codec_a 0>, <&codec_b 1>"]),
                    *[card(name.replace("_", "-"), props)
                      for name, (props, _) in REJECTED.items()],
                    card("grows", ["rockchip,cpu = <&i2s_g>",
                                   "rockchip,codec = <&grow_a>, <&grow_b>"]),
                    card("shrinks", ["rockchip,cpu = <&i2s_s>",
                                     "rockchip,codec = <&shrink_a>, <&shrink_b>"]))
VARIANTS_CHECKS = [
    ("card", "modprobe snd-soc-test-component && modprobe dt_status &&"
             f" echo '/grow-b okay' > {DT_STATUS} &&"
             f" echo '/shrink-a disabled' > {DT_STATUS} &&"
             " modprobe dp_sound_card && " + wait_for_card()),
    ("with_cards", "with_cards"),
    ("kprobe", f"echo '{SYSCLK_PROBE}' > {TRACE}/kprobe_events &&"
               f" echo '{SYSCLK_RESULT}' >> {TRACE}/kprobe_events &&"
               f" echo 1 > {TRACE}/events/kprobes/enable"),
    hw_params_check(48000, "/dev/snd/pcmC$(card sound)D0p"),
    ("handover", f"echo 0 > {TRACE}/events/kprobes/enable;"
                 f" echo sound > {DRIVER}/unbind; echo same-cpu > {DRIVER}/bind;"
                 " stream same-cpu 48000;"
                 f" echo sound > {DRIVER}/bind 2>/dev/null || echo refused;"
                 " with_cards"),
    ("variants_unload", f"echo > {TRACE}/kprobe_events;"
                        " rmmod dp_sound_card snd-soc-test-component dt_status"),
]


# Two cards, each with a codec that keeps its jack and reports plugs to it
# (guest/modules/jack_codec.c), as the DisplayPort controller's does.
COMPONENTS = "/sys/bus/platform/drivers/test-component"
CODECS = "/sys/bus/platform/drivers/jack-codec"
CYCLE_HELPERS = CARD_HELPERS + """\
# plug CODEC 0|1: the cable, as the codec sees it
plug() { echo $2 > /sys/kernel/debug/jack_codec/$1/plug; }
jack() { c=$(card $1); if [ -n "$c" ]; then echo "$1 $(boardcheck control /dev/snd/controlC$c 'DP Jack')"; else echo "$1: no card"; fi; }
cards() { for i in $(seq 100); do [ -n "$(card sound-a)" ] && [ -n "$(card sound-b)" ] && return; sleep 0.1; done; echo "cards missing"; }
"""
UNBINDS = 50
RELOADS = 20


CYCLES_DTS = tree(component("i2s_a", "test-cpu"), component("i2s_b", "test-cpu"),
                  JACK_CODEC % ("hdmi_a", "hdmi-a"), JACK_CODEC % ("hdmi_b", "hdmi-b"),
                  card("sound-a", ["rockchip,cpu = <&i2s_a>", "rockchip,codec = <&hdmi_a>"]),
                  card("sound-b", ["rockchip,cpu = <&i2s_b>", "rockchip,codec = <&hdmi_b>"]))
CYCLES_CHECKS = [
    ("load", "modprobe snd-soc-test-component && modprobe jack_codec &&"
             " modprobe dp_sound_card && cards; cat /proc/asound/pcm"),
    ("jacks", "plug hdmi-a 1; jack sound-a; jack sound-b;"
              " plug hdmi-b 1; plug hdmi-a 0; jack sound-a; jack sound-b"),
    ("streams", "stream sound-a 48000; stream sound-b 44100"),
    ("unbind_plug", f"echo sound-b > {DRIVER}/unbind; plug hdmi-b 0; jack sound-b;"
                    " plug hdmi-a 1; jack sound-a; stream sound-a 48000"),
    ("rebind", f"echo sound-b > {DRIVER}/bind; plug hdmi-b 1; jack sound-b"),
    ("cpu_gone", f"echo i2s-a > {COMPONENTS}/unbind; plug hdmi-a 0; jack sound-a;"
                 f" echo i2s-a > {COMPONENTS}/bind; cards; plug hdmi-a 1; jack sound-a"),
    ("unbinds", f"for i in $(seq {UNBINDS}); do echo sound-a > {DRIVER}/unbind;"
                f" plug hdmi-a 0; echo sound-a > {DRIVER}/bind; plug hdmi-a 1;"
                " jack sound-a; done | sort | uniq -c"),
    # The codec goes and comes back while the cards' devices stay bound;
    # its module can go only once no card holds its components.
    ("codec_rebind", f"echo hdmi-a > {CODECS}/unbind; jack sound-a;"
                     f" echo hdmi-a > {CODECS}/bind; cards; stream sound-a 48000;"
                     " plug hdmi-a 1; jack sound-a"),
    ("codec_reload", f"echo hdmi-a > {CODECS}/unbind; echo hdmi-b > {CODECS}/unbind;"
                     " rmmod jack_codec && modprobe jack_codec && cards;"
                     " stream sound-a 48000; stream sound-b 44100;"
                     " plug hdmi-a 0; plug hdmi-b 1; jack sound-a; jack sound-b"),
    ("rmmod_plug", "rmmod dp_sound_card; plug hdmi-a 0; plug hdmi-b 0;"
                   " jack sound-a; jack sound-b"),
    ("reloads", f"for i in $(seq {RELOADS}); do modprobe dp_sound_card && cards;"
                " plug hdmi-b 1; jack sound-b; rmmod dp_sound_card; plug hdmi-b 0;"
                " done | sort | uniq -c"),
    ("unload", "modprobe dp_sound_card && cards; plug hdmi-a 1; jack sound-a;"
               " rmmod dp_sound_card jack_codec snd-soc-test-component &&"
               " cat /proc/asound/cards"),
]


# The card and its two components as an single_boot, so that removing it shows
# every node reference still held: the kernel reports each node of the
# overlay whose count is not back to one.
OVERLAY_NODES = (component("ov_i2s", "test-cpu") + component("ov_dp")
                 + card("ov-sound", ["rockchip,cpu = <&ov_i2s>",
                                     "rockchip,codec = <&ov_dp>"]))
OVERLAYS = {
    "card": "&{/} {" + OVERLAY_NODES + "};",
    # Refused after the CPU node is taken: three codec entries.
    "refused": "&{/} {" + component("bad_i2s", "test-cpu")
               + card("bad-sound", ["rockchip,cpu = <&bad_i2s>",
                                    "rockchip,codec = <&bad_i2s>, <&bad_i2s>, <&bad_i2s>"])
               + "};",
}
APPLY = "cat /overlays/%s.dtbo > /sys/kernel/debug/dt_overlay/apply"
REMOVE = "echo 1 > /sys/kernel/debug/dt_overlay/remove"


OVERLAY_CHECKS = [
    ("deferred", f"modprobe dt_overlay && modprobe dp_sound_card && {APPLY % 'card'}"
                 " && sleep 0.5 && cat /proc/asound/cards"),
    ("bound", "modprobe snd-soc-test-component && " + wait_for_card()),
    ("removed", f"{REMOVE} && cat /proc/asound/cards"),
    ("again", f"for i in 1 2 3; do {APPLY % 'card'} && sleep 0.5 && {REMOVE}; done"),
    ("refused", f"{APPLY % 'refused'} && sleep 0.5 && {REMOVE} && cat /proc/asound/cards"),
    ("ov_unload", "rmmod dp_sound_card snd-soc-test-component dt_overlay"),
]


# The scenarios share two boots, one scenario after the other, each with
# its own card nodes only (the others' kept off the driver).


@pytest.fixture(scope="module")
def single_boot(run_board):
    checks = [*SINGLE_CHECKS, ("to_overlay", keep_off("sound")), *OVERLAY_CHECKS]
    return run_board("dp-single", SINGLE_DTS, checks, overlays=OVERLAYS)


@pytest.fixture(scope="module")
def cards_boot(run_board):
    checks = [("to_variants", keep_off("sound-a", "sound-b")), *VARIANTS_CHECKS,
              ("to_cycles", keep_off(*VARIANT_CARDS) + let_on("sound-a", "sound-b")),
              *CYCLES_CHECKS]
    return run_board("dp-cards", VARIANTS_DTS + CYCLES_DTS, checks,
                     prologue=CYCLE_HELPERS)


@pytest.mark.parametrize("boot", ["single_boot", "cards_boot"])
def test_boot_without_kernel_faults(boot, version, request):
    assert request.getfixturevalue(boot).problems() == []


def test_card_waits_for_its_components(single_boot):
    dmesg = single_boot.text("dmesg")
    assert "--- no soundcards ---" in single_boot.text("no_components")
    assert ("rockchip-cdndp-sound sound: XYZZYRSP rockchip_sound_probe"
            " snd_soc_get_dai_name fail -517") in dmesg
    assert "--- no soundcards ---" in single_boot.text("no_cpu")
    assert ("rockchip-cdndp-sound sound: rockchip_sound_probe"
            " snd_soc_register_card fail -517") in dmesg


def test_card_with_its_pcm(single_boot):
    text = single_boot.text("card")
    assert re.search(r"^ 0 \[.*\]: .* - rockchip-cdndp-sound$", text, re.M)
    assert "00-00: DP PCM dp.0-0 :  : playback 1" in text


def test_link_format_is_i2s_with_the_cpu_driving_the_clocks(single_boot):
    dmesg = single_boot.text("dmesg")
    for dai, clocks in (("dp", "codec is clk consumer, frame consumer"),
                        ("i2s", "codec is clk provider, frame provider")):
        assert f"test-component {dai}: format : i2s" in dmesg
        assert f"test-component {dai}: clock  : {clocks}" in dmesg
        assert f"test-component {dai}: signal : normal bit, normal frame" in dmesg


def test_jack_is_a_card_control_bound_to_the_codec(single_boot):
    assert single_boot.text("controls") == "control: DP Jack"
    assert "test-component dp: test_component_set_jack()" in single_boot.text("dmesg")


@pytest.mark.parametrize("rate", CLOCKS)
def test_rate_sets_the_cpu_system_clock(single_boot, rate):
    assert single_boot.text(f"r{rate}") == (
        f"hw_params {rate}: ok\nclk_id=0 freq={CLOCKS[rate]} dir=1")


@pytest.mark.parametrize("rate", REFUSED)
def test_rate_outside_the_table_is_refused_without_clock(single_boot, rate):
    assert single_boot.text(f"r{rate}") == f"hw_params {rate}: EINVAL"


def test_unload_removes_the_card(single_boot):
    assert "--- no soundcards ---" in single_boot.text("unload")


def test_disabled_codec_is_skipped(cards_boot):
    text = cards_boot.text("card")
    assert "rockchip-cdndp-sound" in text
    assert "00-00: DP PCM codec-b.1-0 :  : playback 1" in text


def test_cpu_dai_without_clock_is_no_error(cards_boot):
    assert cards_boot.text("r48000") == ("hw_params 48000: ok\n"
                                     "clk_id=0 freq=12288000 dir=1\n"
                                     "result=-524")


@pytest.mark.parametrize("name", REJECTED)
def test_probe_result(cards_boot, version, name):
    device = name.replace("_", "-")
    code = REJECTED[name][1]
    assert probe_failed(version, DRIVER_NAME, device, code) in cards_boot.text("dmesg")
    # Only the good cards are there.
    assert cards_boot.text("with_cards").split() == ["grows", "shrinks", "sound"]


def test_node_naming_dais_of_another_card_is_refused(cards_boot):
    """Refused before its card is registered: the first card keeps its
    components and still plays."""
    dmesg = cards_boot.text("dmesg")
    for name, node in SHARED.items():
        assert (f"{DRIVER_NAME} {name.replace('_', '-')}: DAIs of {node}"
                " already in use by the card of sound") in dmesg
    assert "already bound" not in dmesg
    assert cards_boot.text("r48000").startswith("hw_params 48000: ok\n")
    assert cards_boot.faults("card", "r48000") == []


def test_dais_are_free_again_once_their_card_is_unbound(cards_boot):
    assert cards_boot.text("handover").splitlines() == [
        "hw_params 48000: ok", "refused", "grows", "same-cpu", "shrinks"]
    assert (f"{DRIVER_NAME} sound: DAIs of /i2s already in use by the card"
            " of same-cpu") in cards_boot.text("dmesg")
    assert cards_boot.faults("handover") == []


@pytest.mark.parametrize("node, answer, pcm", [
    ("/grow-b", "okay", "DP PCM grow-a.0-0"),
    ("/shrink-a", "disabled", "DP PCM shrink-b.0-0")])
def test_codec_list_changed_between_the_walks(cards_boot, node, answer, pcm):
    """A codec that turns available after the first walk counted the
    codecs finds the list full; one that turns unavailable leaves the card
    with the codecs that are there."""
    assert f"dt_status: {node} checked, {answer} from now on" in cards_boot.text("dmesg")
    assert f"-00: {pcm} :  : playback 1" in cards_boot.text("card")
    assert cards_boot.faults("card") == []


def test_missing_cpu_is_reported(cards_boot):
    lines = [line for line in cards_boot.text("dmesg").splitlines()
             if "rockchip-cdndp-sound" in line and "missing" in line]
    assert lines == [lines[0]] and lines[0].endswith(
        "rockchip-cdndp-sound no-cpu: Property 'rockchip,cpu' missing or invalid")


def test_two_card_nodes_get_a_card_each(cards_boot):
    load = cards_boot.text("load")
    assert "00-00: DP PCM" in load and "01-00: DP PCM" in load
    assert "cards missing" not in cards_boot.text("load")
    # Each jack is its own card's.
    assert cards_boot.text("jacks").splitlines() == [
        "sound-a DP Jack: 1", "sound-b DP Jack: 0",
        "sound-a DP Jack: 0", "sound-b DP Jack: 1"]
    assert cards_boot.text("streams").splitlines() == ["hw_params 48000: ok",
                                                       "hw_params 44100: ok"]


def test_plug_after_unbind_reaches_no_freed_jack(cards_boot):
    """The codec reports a plug once the card is gone: the jack it was
    given must have been taken back.  The other card goes on working."""
    assert cards_boot.text("unbind_plug").splitlines() == [
        "sound-b: no card", "sound-a DP Jack: 1", "hw_params 48000: ok"]
    assert "jack_codec: plug 0 with no jack" in cards_boot.text("dmesg")
    assert cards_boot.text("rebind") == "sound-b DP Jack: 1"
    assert cards_boot.faults("unbind_plug", "rebind") == []


def test_plug_after_a_component_left_reaches_no_freed_jack(cards_boot):
    """The CPU DAI's driver goes away: the card goes with it while its
    device stays bound, and comes back with the DAI."""
    assert cards_boot.text("cpu_gone").splitlines() == ["sound-a: no card",
                                                        "sound-a DP Jack: 1"]
    assert cards_boot.faults("cpu_gone") == []


def test_plug_after_unload_reaches_no_freed_jack(cards_boot):
    assert cards_boot.text("rmmod_plug").splitlines() == ["sound-a: no card",
                                                          "sound-b: no card"]
    assert cards_boot.faults("rmmod_plug") == []


def test_unbind_and_bind_again_many_times(cards_boot):
    assert cards_boot.text("unbinds").split() == [str(UNBINDS), "sound-a", "DP", "Jack:", "1"]
    assert cards_boot.faults("unbinds") == []


def test_codec_rebound_while_the_card_stays_bound(cards_boot):
    """The card finds the codec again by a name it owns: the codec's own
    went with the codec."""
    assert cards_boot.text("codec_rebind").splitlines() == [
        "sound-a: no card", "hw_params 48000: ok", "sound-a DP Jack: 1"]
    assert cards_boot.text("codec_reload").splitlines() == [
        "hw_params 48000: ok", "hw_params 44100: ok",
        "sound-a DP Jack: 0", "sound-b DP Jack: 1"]
    assert cards_boot.faults("codec_rebind", "codec_reload") == []


def test_unload_and_load_again_many_times(cards_boot):
    assert cards_boot.text("reloads").split() == [str(RELOADS), "sound-b", "DP", "Jack:", "1"]
    assert cards_boot.faults("reloads") == []
    assert cards_boot.text("unload").splitlines() == ["sound-a DP Jack: 1",
                                                      "--- no soundcards ---"]


def test_node_references_are_given_back(single_boot, version):
    """Removing the overlay reports every node still referenced: after a
    deferred probe, a bound card, rebinds and a refused card, none is."""
    assert "--- no soundcards ---" in single_boot.text("deferred")
    assert ("rockchip-cdndp-sound ov-sound: XYZZYRSP rockchip_sound_probe"
            " snd_soc_get_dai_name fail -517") in single_boot.text("dmesg")
    assert "rockchip-cdndp-sound" in single_boot.text("bound")
    assert "--- no soundcards ---" in single_boot.text("removed")
    assert probe_failed(version, DRIVER_NAME, "bad-sound", -22) in single_boot.text("dmesg")
    assert "--- no soundcards ---" in single_boot.text("refused")
    assert single_boot.faults("removed", "again", "refused") == []
