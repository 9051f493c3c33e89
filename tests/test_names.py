"""Reach, junction, structure and gauge names follow the rule of scenario
names (no control characters, no path separators, ...), in the API and in
scenario files: a name with NUL or an escape sequence never reaches a
NetCDF file or a terminal."""

from importlib import resources

import pytest

from openchannel.cli import main
from openchannel.model.mesh import Mesh
from openchannel.model.network import Culvert, Junction, Reach, Weir
from openchannel.model.simulation import Simulation

BAD = [
    ("a\x00b", "control characters"),
    ("red\x1b[31m", "control characters"),
    ("up/stream", "path separator"),
    ("", "non-empty"),
]

MAKERS = {
    "reach": lambda name: Reach(name, length=10.0, cells=4, depth=1.0),
    "junction": lambda name: Junction(name, ["a:end", "b:start"]),
    "weir": lambda name: Weir(name, "a", 5.0, crest=1.0, width=1.0),
    "culvert": lambda name: Culvert(name, "a", 5.0, invert=0.0, width=1.0, height=1.0, length=5.0),
    "gauge": lambda name: Simulation(Mesh.uniform(10.0, 4), 0.0, depth=1.0).run(1e-3, gauges={name: 5.0}),
}


@pytest.mark.parametrize("kind", MAKERS)
@pytest.mark.parametrize("name, words", BAD, ids=["NUL", "escape", "slash", "empty"])
def test_a_bad_name_is_refused_by_the_model(kind, name, words):
    with pytest.raises(ValueError, match=words):
        MAKERS[kind](name)


def test_a_good_name_is_kept():
    assert Reach("north-2 (old mill)", length=10.0, cells=4, depth=1.0).name == "north-2 (old mill)"


CONFLUENCE = resources.files("openchannel.scenarios").joinpath("confluence.toml").read_text()


@pytest.mark.parametrize("old, new, key", [
    ('name = "north"', 'name = "no\\u001brth"', "reach[0].name"),
    ('name = "pond"', 'name = "po\\u0000nd"', "junction[0].name"),
    ('name = "mill"', 'name = "mi/ll"', "structure[1].name"),
    ('name = "bridge"', 'name = "bri\\u0007dge"', "gauge[0].name"),
])
def test_a_bad_name_in_a_network_file_is_refused_before_it_runs(tmp_path, capsys, old, new, key):
    path = tmp_path / "net.toml"
    path.write_text(CONFLUENCE.replace(old, new, 1))
    code = main(["run", str(path), "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert code == 2 and key in err and "Traceback" not in err, err
    assert not (tmp_path / "out").exists()


def test_a_bad_gauge_name_in_a_channel_file_is_refused_before_it_runs(tmp_path, capsys):
    path = tmp_path / "reach.toml"
    path.write_text('[channel]\nlength = 10.0\ncells = 10\n[bed]\nslope = 0.0\nelevation = 0.0\n[initial]\ndepth = 1.0\n'
                    '[boundary.upstream]\ntype = "reflective"\n[boundary.downstream]\ntype = "reflective"\n'
                    '[time]\nend = 1.0\n[[gauge]]\nname = "g\\u0000"\nx = 5.0\n')
    code = main(["run", str(path), "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert code == 2 and "gauge[1].name: must not contain control characters" in err, err
    assert not (tmp_path / "out").exists()
