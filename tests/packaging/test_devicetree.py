"""The device-tree bindings of the two modules and their example
fragments, which the emulated board's trees are built from."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINDINGS = ROOT / "kernel" / "bindings"
EXAMPLES = ROOT / "kernel" / "examples"


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def schema(tmp_path_factory):
    out = tmp_path_factory.mktemp("schema") / "processed.json"
    r = run("dt-mk-schema", "-j", BINDINGS)
    assert r.returncode == 0, r.stderr
    out.write_text(r.stdout)
    return out


def compiled(source, tmp_path):
    dtb = tmp_path / "example.dtb"
    r = run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-", input=source)
    assert r.returncode == 0, r.stderr
    return dtb


def validate(schema, dtb):
    r = run("dt-validate", "-s", schema, dtb)
    return (r.stdout + r.stderr).strip()


@pytest.mark.parametrize("binding", sorted(BINDINGS.rglob("*.yaml")), ids=lambda p: p.name)
def test_bindings_follow_the_meta_schema(binding):
    r = run("dt-doc-validate", "-u", BINDINGS, binding)
    assert (r.returncode, r.stdout.strip(), r.stderr.strip()) == (0, "", "")


@pytest.mark.parametrize("example", sorted(EXAMPLES.glob("*.dts")), ids=lambda p: p.name)
def test_examples_compile_and_match_their_bindings(schema, tmp_path, example):
    assert validate(schema, compiled(example.read_text(), tmp_path)) == ""


@pytest.mark.parametrize("example, change, complaint", [
    ("cpuinfo.dts", ('"id";', '"serial";'), "'id' was expected"),
    ("cdndp-sound.dts", ("rockchip,cpu = <&i2s2>;", ""), "'rockchip,cpu' is a required property"),
    ("cdndp-sound.dts", ("compatible = \"rockchip,cdndp-sound\";",
                         "compatible = \"rockchip,cdndp-sound\"; jack = <1>;"),
     "'jack' does not match"),
])
def test_the_bindings_refuse_what_the_drivers_refuse(schema, tmp_path, example, change, complaint):
    source = (EXAMPLES / example).read_text().replace(*change)
    assert complaint in validate(schema, compiled(source, tmp_path))
