"""``openchannel check``, weirs and culverts in a channel file, and the lists
that messages and help texts give."""

import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import openchannel as oc
from openchannel.cli import main
from openchannel.scenarios import builtin, network as ns, scenario as sc

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "scenarios" / "sloping-reach.toml"

WEIR = """
name = "mill"
[channel]
length = 400.0
cells = 40
width = 8.0
[bed]
slope = 0.001
elevation = 1.0
[friction]
manning = 0.03
[initial]
stage = 1.5
[boundary.upstream]
type = "discharge"
Q = 4.0
[boundary.downstream]
type = "transmissive"
[[structure]]
type = "weir"
name = "mill-weir"
x = 200.0
crest = 1.2
width = 8.0
[time]
end = 60.0
outputs = [0.0, 30.0, 60.0]
"""


def test_check_says_what_a_run_would_do_and_runs_nothing(tmp_path, capsys):
    (tmp_path / "mill.toml").write_text(WEIR)
    cases = [
        (str(EXAMPLE), ["sloping-reach: a channel of 200 cells, x = 0 .. 2000 m", "b = 20 m",
                        "table bed.file", "from reach-bed.csv: x (m), z (m)", "upstream           discharge 5 points",
                        "m2/s (q, per unit width)", "from inflow.csv: t (s), q (m2/s)", "order 2, rk2, CFL 0.49",
                        "t = 0 .. 3600 s", "would write", "sloping-reach.nc"]),
        ("confluence", ["confluence: a network of 3 reaches, 95 cells, 1 junction, 2 structures",
                        "junction pond      joins north:end, south:end, main:start", "confluence.csv"]),
        (str(tmp_path / "mill.toml"), ["upstream           discharge 4 m3/s (Q, the whole width)",
                                       "weir mill-weir     at x = 200 m", "mill.nc"]),
    ]
    for scenario, words in cases:
        out = tmp_path / "out"
        assert main(["check", scenario, "--out", str(out)]) == 0
        text = capsys.readouterr().out
        for w in words:
            assert w in text, (scenario, w)
        assert not out.exists()


@pytest.mark.parametrize("inflow, prefix, suffix, words", [
    ("time_h,flow\n0,20\n1,260\n", "", "", "unknown column 'time_h'"),
    ("t,Q\n0,20\n1800,260\n", "colour = 1\n", "", "colour: unknown key"),
    ("t,Q\n0,20\n1800,260\n", "", '[[structure]]\ntype = "weir"\nname = "w"\nx = 5000.0\ncrest = 1.0\n'
     "width = 3.0\n", "lies outside"),
])
def test_check_refuses_a_bad_scenario_with_the_messages_of_run(tmp_path, capsys, inflow, prefix, suffix, words):
    (tmp_path / "reach.toml").write_text(prefix + EXAMPLE.read_text() + suffix)
    (tmp_path / "reach-bed.csv").write_text((EXAMPLE.parent / "reach-bed.csv").read_text())
    (tmp_path / "inflow.csv").write_text(inflow)
    out = tmp_path / "out"
    messages = []
    for command in ("check", "run"):
        assert main([command, str(tmp_path / "reach.toml"), "--out", str(out)]) == 2
        messages.append(capsys.readouterr().err)
    assert messages[0] == messages[1] and words in messages[0]
    assert not out.exists()


def test_a_channel_file_with_a_weir_is_the_one_reach_network_it_describes(tmp_path, capsys):
    s = sc.parse(tomllib.loads(WEIR), name="mill")
    assert s.structures == (("weir", {"name": "mill-weir", "reach": None, "x": 200.0, "crest": 1.2,
                                      "width": 8.0, "shape": "broad"}),)
    from openchannel.model.network import Network, Reach, Weir

    by_hand = Network([Reach("mill", np.linspace(0.0, 400.0, 41), lambda x: 1.0 - 0.001 * x, stage=1.5,
                             discharge=0.0, manning=0.03, width=8.0,
                             upstream=oc.Discharge(0.5), downstream=oc.Transmissive())],
                      [], [Weir("mill-weir", "mill", 200.0, crest=1.2, width=8.0)],
                      scheme="ssprk43", limiter="adaptive")  # the scenario's defaults
    a = ns.as_network(s).build().run(60.0, [0.0, 30.0, 60.0])
    b = by_hand.run(60.0, [0.0, 30.0, 60.0])
    np.testing.assert_array_equal(a.h, b.h)
    np.testing.assert_array_equal(a.q, b.q)
    assert a.structure_discharge[-1, 0] > 0.0
    (tmp_path / "mill.toml").write_text(WEIR)
    assert main(["run", str(tmp_path / "mill.toml"), "--formats", "netcdf,csv", "--out", str(tmp_path / "out")]) == 0
    assert "weir mill-weir" in capsys.readouterr().out
    assert (tmp_path / "out" / "mill.nc").exists() and (tmp_path / "out" / "mill.csv").exists()


def test_every_list_in_messages_and_help_texts_is_complete(capsys, monkeypatch):
    from openchannel.engine import LIMITERS
    from openchannel.model.stepping import SCHEMES
    from openchannel.validate import CASES

    assert main(["run", "no-such-scenario"]) == 2
    err = capsys.readouterr().err
    assert all(name in err for name in builtin.all_names()) and "confluence" in err
    monkeypatch.setenv("COLUMNS", "10000")  # help on one line: no word broken at a hyphen
    for argv, names in ((["validate", "--help"], [c.name for c in CASES]),
                        (["run", "--help"], [*LIMITERS, *SCHEMES])):
        with pytest.raises(SystemExit):
            main(argv)
        text = capsys.readouterr().out
        missing = [n for n in names if n not in text]
        assert not missing


def test_install_commands_work_from_a_checkout():
    from openchannel.scenarios.runner import install_command

    root = Path(__file__).resolve().parent.parent
    venv = Path(sys.prefix)
    if venv.parent == root and sys.prefix != sys.base_prefix:  # the checkout's own environment
        expected = f"`{venv.name}/bin/pip install '.[ensemble]'` in {root}"
    else:
        expected = f"`{Path(sys.executable).name} -m pip install 'openchannel[ensemble]'`"
    assert install_command("ensemble") == expected
