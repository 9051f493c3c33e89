"""Cross sections in scenario files: what the keys become, and how bad sections are refused."""

import copy

import numpy as np
import pytest

import openchannel as oc
from openchannel.model.network import Network
from openchannel.scenarios import network as ns, scenario as sc
from openchannel.scenarios.data import ScenarioError

BASE = {
    "channel": {"length": 100.0, "cells": 10},
    "bed": {"slope": 0.001, "elevation": 1.0},
    "initial": {"depth": 1.0},
    "boundary": {"upstream": {"type": "wall"}, "downstream": {"type": "wall"}},
    "time": {"end": 1.0},
}
SURVEY = {"station": [0.0, 4.0, 5.0, 8.0, 9.0, 12.0], "elevation": [3.0, 2.0, 0.0, 0.2, 2.1, 3.2],
          "manning": [0.06, 0.03, 0.05], "banks": [4.0, 9.0]}


def channel(**section):
    data = copy.deepcopy(BASE)
    data["channel"]["section"] = section
    return data


def along(*tables, drop_bed=True):
    data = copy.deepcopy(BASE)
    if drop_bed:
        del data["bed"]
    data["section"] = [dict(t) for t in tables]
    return data


def problems(data, **kwargs):
    with pytest.raises(ScenarioError) as info:
        sc.parse(data, **kwargs)
    return info.value.problems


def write_csv(path, station, elevation):
    path.write_text("station,elevation\n" + "".join(f"{s!r},{z!r}\n" for s, z in zip(station, elevation)))


@pytest.mark.parametrize("section, expected", [
    ({"shape": "trapezoid", "bottom_width": 5.0, "side_slope": 2.0}, oc.Trapezoid(5.0, side_slope=2.0)),
    ({"shape": "trapezoid", "bottom_width": 0.0, "left_slope": 1.0, "right_slope": 3.0},
     oc.Trapezoid(0.0, left_slope=1.0, right_slope=3.0)),
    (SURVEY, oc.CrossSection(SURVEY["station"], SURVEY["elevation"], manning=(0.06, 0.03, 0.05), banks=(4.0, 9.0))),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "manning": 0.04}, oc.CrossSection([0, 1, 2], [1, 0, 1], 0.04)),
])
def test_a_channel_section_becomes_the_models_shape(section, expected):
    s = sc.parse(channel(**section))
    assert s.channel.section == expected and s.sections is None
    np.testing.assert_array_equal(s.channel.section.area([0.0, 0.5, 3.0]), expected.area([0.0, 0.5, 3.0]))


def test_sections_from_csv_files_are_those_given_inline_and_give_the_bed(tmp_path):
    (tmp_path / "survey").mkdir()
    write_csv(tmp_path / "survey" / "xs0.csv", SURVEY["station"], SURVEY["elevation"])
    shifted = [z - 0.1 for z in SURVEY["elevation"]]
    inline = along({"x": 0.0, **SURVEY}, {"x": 100.0, **SURVEY, "elevation": shifted})
    files = along({"x": 0.0, "file": "survey/xs0.csv", "manning": SURVEY["manning"], "banks": SURVEY["banks"]},
                  {"x": 100.0, **SURVEY, "elevation": shifted})
    a = sc.parse(inline)
    b = sc.parse(files, base=tmp_path)
    assert a.sections.as_dicts() == b.sections.as_dicts()
    np.testing.assert_allclose(b.bed(np.array([0.0, 50.0, 100.0, 150.0])), [0.0, -0.05, -0.1, -0.1], atol=1e-15)
    assert ("section[0].file", "survey/xs0.csv", "station (m), elevation (m)") in b.inputs
    # a scenario file's paths are relative to the file itself
    (tmp_path / "run.toml").write_text(
        'name = "survey"\n[channel]\nlength = 100.0\ncells = 4\n'
        '[initial]\ndepth = 1.0\n[boundary.upstream]\ntype = "wall"\n[boundary.downstream]\ntype = "wall"\n'
        '[time]\nend = 1.0\n[[section]]\nx = 0.0\nfile = "survey/xs0.csv"\n')
    assert sc.load(tmp_path / "run.toml").sections.sections[0] == oc.CrossSection(SURVEY["station"],
                                                                                  SURVEY["elevation"])


@pytest.mark.parametrize("section, message", [
    ({"shape": "circle", "bottom_width": 1.0}, "channel.section.shape: unknown value 'circle'"),
    ({"shape": "trapezoid", "side_slope": 1.0}, "channel.section.bottom_width: missing"),
    ({"shape": "trapezoid", "bottom_width": 2.0}, "channel.section: a trapezoid takes side_slope"),
    ({"shape": "trapezoid", "bottom_width": 2.0, "side_slope": 1.0, "left_slope": 2.0},
     "channel.section: a trapezoid takes side_slope"),
    ({"shape": "trapezoid", "bottom_width": -2.0, "side_slope": 1.0}, "channel.section.bottom_width: must be at least 0"),
    ({"shape": "trapezoid", "bottom_width": 0.0, "side_slope": 0.0}, "channel.section: a trapezoid of bottom_width 0"),
    ({"shape": "trapezoid", "bottom_width": 2.0, "side_slope": 1.0, "manning": 0.03},
     "channel.section.manning: unknown key"),
    ({"station": [0, 1], "elevation": [1, 0]}, "channel.section: needs at least 3 points"),
    ({"station": [0, 2, 1, 3], "elevation": [1, 0, 0, 1]}, "channel.section.station: stations must not decrease"),
    ({"station": [0, 1, 2], "elevation": [1, float("nan"), 1]}, "channel.section.elevation: must contain finite"),
    ({"station": [0, 1, 2], "elevation": [0, 0, 0]}, "channel.section: the ends (z = 0.0 and 0.0) do not stand"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "banks": [0.5, 3.0]},
     "channel.section.banks: the bank station 3.0 is outside the stations (0.0 to 2.0)"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "banks": [1.5, 0.5]},
     "channel.section.banks: the left bank (1.5) must come before the right bank (0.5)"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "banks": [0.5]}, "channel.section.banks: has 1 values"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "manning": [0.05, 0.03, 0.05]},
     "channel.section.manning: a cross section manning per subsection (left, channel, right) needs banks"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "manning": -0.03}, "channel.section.manning: must be at least 0"),
    ({"station": [0, 1, 2], "elevation": [1, 0]}, "channel.section.elevation: has 2 values where 3"),
    ({"station": [0, 1, 2]}, "channel.section: a section needs station and elevation"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "file": "xs.csv"},
     "channel.section.station: cannot be combined with file"),
    ({"file": "no-such.csv"}, "channel.section.file"),
])
def test_a_bad_channel_section_is_refused_under_its_key(section, message):
    found = problems(channel(**section))
    assert any(p.startswith(message) for p in found), found


def test_a_section_file_with_a_bad_survey_is_named_in_the_error(tmp_path):
    write_csv(tmp_path / "xs.csv", [0.0, 5.0, 4.0, 10.0], [3.0, 0.0, 0.0, 3.0])
    (tmp_path / "short.csv").write_text("station,elevation\n0,1\n1,0\n")
    (tmp_path / "named.csv").write_text("s,z\n0,1\n1,0\n2,1\n")
    found = problems(channel(file="xs.csv"), base=tmp_path)
    assert found == [f"channel.section.file ({tmp_path / 'xs.csv'}): stations must not decrease, "
                     "station[2] = 4.0 after 5.0"]
    found = problems(along({"x": 0.0, "file": "short.csv"}), base=tmp_path)
    assert found == [f"section[0].file ({tmp_path / 'short.csv'}): needs at least 3 rows of values under its header"]
    found = problems(along({"x": 0.0, "file": "named.csv"}), base=tmp_path)
    assert any("unknown column 's'" in p and "named.csv" in p for p in found), found


@pytest.mark.parametrize("data, message", [
    (along({"x": 0.0, **SURVEY}, {"x": 0.0, **SURVEY}), "section[1].x: 0 m does not follow the previous"),
    (along({**SURVEY}), "section[0].x: missing"),
    (along({"x": 0.0, **SURVEY}, {"x": 10.0, "station": [0, 1, 2], "elevation": [1, 0, 1]}),
     "section: give manning on every section or on none"),
    (along({"x": 0.0, **SURVEY, "width": 3.0}), "section[0].width: unknown key"),
    (along({"x": 0.0, "shape": "trapezoid", "bottom_width": 1.0, "side_slope": 1.0}), "section[0].shape: unknown key"),
    (along({"x": 0.0, **SURVEY}, drop_bed=False), "[bed]: the bed is the lowest points of the [[section]] tables"),
    ({**along({"x": 0.0, **SURVEY}), "section": {"x": 0.0}}, "section: must be tables [[section]]"),
    ({**channel(shape="trapezoid", bottom_width=1.0, side_slope=1.0), "section": [{"x": 0.0, **SURVEY}]},
     "section: give one section for the whole channel"),
    ({**channel(shape="trapezoid", bottom_width=1.0, side_slope=1.0),
      "channel": {**BASE["channel"], "width": 2.0, "section": {"shape": "trapezoid", "bottom_width": 1.0,
                                                                "side_slope": 1.0}}},
     "channel.width: cannot be combined with a section"),
    ({**along({"x": 0.0, **SURVEY}), "channel": {**BASE["channel"], "width": 2.0}},
     "channel.width: cannot be combined with [[section]] tables"),
    # a section has no width: discharges are of the whole section, friction takes its A / P
    ({**along({"x": 0.0, **SURVEY}), "initial": {"depth": 1.0, "discharge": 2.0}},
     "initial.discharge: a channel of cross sections takes the discharge of the whole section"),
    ({**channel(shape="trapezoid", bottom_width=1.0, side_slope=1.0),
      "boundary": {"upstream": {"type": "discharge", "q": 1.0}, "downstream": {"type": "wall"}}},
     "boundary.upstream: a channel of cross sections takes the discharge of the whole section"),
    ({**channel(shape="trapezoid", bottom_width=1.0, side_slope=1.0), "friction": {"manning": 0.03, "radius": "wide"}},
     "friction.radius: a channel of cross sections takes R = A / P"),
])
def test_bad_section_tables_are_refused_under_their_keys(data, message):
    found = problems(data)
    assert any(p.startswith(message) for p in found), found


NETWORK = {
    "reach": [{"name": "main", "length": 100.0, "cells": 5, "bed": {"slope": 0.001, "elevation": 1.0},
               "initial": {"depth": 1.0},
               "boundary": {"upstream": {"type": "wall"}, "downstream": {"type": "wall"}}}],
    "time": {"end": 1.0},
}


def reach(**keys):
    data = copy.deepcopy(NETWORK)
    data["reach"][0].update(keys)
    for k in [k for k, v in keys.items() if v is None]:
        del data["reach"][0][k]
    return data


TRAPEZOID_REACH = {"shape": "trapezoid", "bottom_width": 5.0, "side_slope": 1.0}


def test_a_reachs_section_keys_become_its_sections(tmp_path):
    write_csv(tmp_path / "xs.csv", SURVEY["station"], SURVEY["elevation"])
    surveyed = [{"x": 0.0, **SURVEY}, {"x": 100.0, "file": "xs.csv", "manning": SURVEY["manning"],
                                       "banks": SURVEY["banks"]}]
    s = ns.parse_network(reach(section=surveyed, bed=None, initial={"depth": 1.0, "Q": 2.0}), base=tmp_path)
    (x0, first), (x1, second) = s.reaches[0]["sections"]
    assert (x0, x1) == (0.0, 100.0) and first == second == oc.CrossSection(
        SURVEY["station"], SURVEY["elevation"], manning=(0.06, 0.03, 0.05), banks=(4.0, 9.0))
    assert "bed" not in s.reaches[0] and "width" not in s.reaches[0]
    net = s.build()
    np.testing.assert_array_equal(net.reaches[0].bed, np.zeros(5))  # the sections' lowest points
    np.testing.assert_array_equal(net.state()["Q"], np.full(5, 2.0))  # Q of the whole section
    s = ns.parse_network(reach(section=TRAPEZOID_REACH))
    assert s.reaches[0]["section"] == oc.Trapezoid(5.0, side_slope=1.0) and s.radius == "hydraulic"
    np.testing.assert_array_equal(s.build().state()["A"], np.full(5, 6.0))  # (5 + 1) * 1 m^2


SURVEYED_REACH = {"bed": None, "initial": {"depth": 1.0, "Q": 0.0}}


@pytest.mark.parametrize("keys, message", [
    ({"section": {"shape": "trapezoid", "bottom_width": 5.0}}, "reach[0].section: a trapezoid takes side_slope"),
    ({"section": TRAPEZOID_REACH, "width": 4.0}, "reach[0].width: cannot be combined with a section"),
    ({"section": "trapezoid"}, "reach[0].section: must be a table (the one shape along the reach) or "
                               "[[reach.section]] tables, got"),
    ({"section": [{"x": 0.0, **SURVEY}]},
     "[reach[0].bed]: the bed is the lowest points of the [[reach.section]] tables"),
    ({**SURVEYED_REACH, "section": [{"x": 0.0, **SURVEY}], "width": 3.0},
     "reach[0].width: cannot be combined with [[reach.section]] tables"),
    ({**SURVEYED_REACH, "section": [{"x": 5.0, **SURVEY}, {"x": 1.0, **SURVEY}]},
     "reach[0].section[1].x: 1 m does not follow"),
    # the geometry's refusals, under the reach's key
    ({**SURVEYED_REACH, "section": [{"x": 0.0, "station": [0, 2, 1], "elevation": [1, 0, 1]}]},
     "reach[0].section[0].station: stations must not decrease"),
    ({**SURVEYED_REACH, "section": [{"x": 0.0, "station": [0, 1], "elevation": [1, 0]}]},
     "reach[0].section[0]: needs at least 3 points"),
    ({**SURVEYED_REACH, "section": [{"x": 0.0, "station": [0, 1, 2], "elevation": [1, float("nan"), 1]}]},
     "reach[0].section[0].elevation: must contain finite"),
    ({"section": {"station": [0, 1, 2], "elevation": [0, 0, 0]}}, "reach[0].section: the ends (z = 0.0 and 0.0)"),
    ({"section": {"station": [0, 1, 2], "elevation": [1, 0, 1], "banks": [0.5, 3.0]}},
     "reach[0].section.banks: the bank station 3.0 is outside the stations (0.0 to 2.0)"),
    # a reach of sections takes whole discharges and its sections' own n
    ({"section": TRAPEZOID_REACH, "initial": {"depth": 1.0, "discharge": 2.0}},
     "reach[0].initial.discharge: a channel of cross sections takes the discharge of the whole section"),
    ({"section": TRAPEZOID_REACH, "boundary": {"upstream": {"type": "discharge", "value": 1.0},
                                               "downstream": {"type": "wall"}}},
     "reach[0].boundary.upstream: a channel of cross sections takes the discharge of the whole section"),
    ({"section": TRAPEZOID_REACH, "friction": {"manning": 0.03, "radius": "wide"}},
     "reach[0].friction.radius: a channel of cross sections takes R = A / P"),
    ({**SURVEYED_REACH, "section": [{"x": 0.0, **SURVEY}], "friction": {"manning": 0.03}},
     "reach[0].friction.manning: the sections carry their own Manning n"),
])
def test_bad_reach_sections_are_refused_under_the_reachs_key(keys, message):
    with pytest.raises(ScenarioError) as info:
        ns.parse_network(reach(**keys))
    assert any(p.startswith(message) for p in info.value.problems), info.value.problems


def test_a_network_has_sections_on_every_reach_or_on_none():
    data = reach(section=TRAPEZOID_REACH)
    data["reach"][0]["boundary"] = {"upstream": {"type": "wall"}}
    data["reach"].append({"name": "lower", "length": 50.0, "cells": 5, "width": 5.0,
                          "bed": {"slope": 0.001, "elevation": 0.9}, "initial": {"depth": 1.0},
                          "boundary": {"downstream": {"type": "wall"}}})
    data["junction"] = [{"name": "j", "ends": ["main:end", "lower:start"]}]
    with pytest.raises(ScenarioError) as info:
        ns.parse_network(data)
    assert info.value.problems == ["give every reach of a network cross sections, or none: lower has none"]


def test_a_channel_of_sections_with_a_weir_runs_as_a_network_of_sections():
    data = channel(**TRAPEZOID_REACH)
    data["structure"] = [{"type": "weir", "name": "mill", "x": 50.0, "crest": 1.5, "width": 4.0}]
    net = ns.build_model(sc.parse(data))
    assert isinstance(net, Network) and net.reaches[0].channel_sections.section == oc.Trapezoid(5.0, side_slope=1.0)
    before = net.volume()
    result = net.run(20.0)
    assert result.structure_discharge[-1, 0] > 0.0  # the water above the crest spills
    assert abs(net.volume() - before) <= 1e-12 * before  # between walls


TRAPEZOID = channel(shape="trapezoid", bottom_width=2.0, side_slope=1.0)


@pytest.mark.parametrize("member, expected", [
    ({"section.bottom_width": 4.0}, oc.Trapezoid(4.0, side_slope=1.0)),
    ({"channel.section.side_slope": 0.5}, oc.Trapezoid(2.0, side_slope=0.5)),
    ({"section.left_slope": 3.0}, oc.Trapezoid(2.0, left_slope=3.0, right_slope=1.0)),
    ({"section.right_slope": 0.0, "section.bottom_width": 0.0}, oc.Trapezoid(0.0, left_slope=1.0, right_slope=0.0)),
])
def test_an_ensemble_member_sets_the_trapezoids_dimensions(member, expected):
    from openchannel import ensemble

    s = sc.parse(TRAPEZOID)
    assert ensemble.apply(s, member).channel.section == expected
    assert s.channel.section == oc.Trapezoid(2.0, side_slope=1.0)


@pytest.mark.parametrize("data, member, message", [
    (TRAPEZOID, {"section.bottom_width": -1.0}, "section.bottom_width: bottom_width must be a non-negative"),
    (TRAPEZOID, {"width": 3.0}, "width: cannot be varied: the channel has a cross section"),
    (along({"x": 0.0, **SURVEY}), {"width": 3.0}, "width: cannot be varied: the channel has a cross section"),
    (channel(**SURVEY), {"section.side_slope": 1.0}, "section.side_slope: cannot be varied: the channel's section "
                                                     "is not a trapezoid"),
    (BASE, {"section.bottom_width": 1.0}, "section.bottom_width: cannot be varied"),
])
def test_an_ensemble_refuses_section_parameters_that_do_not_apply(data, member, message):
    from openchannel import ensemble

    with pytest.raises(ScenarioError) as info:
        ensemble.apply(sc.parse(data), ensemble.check(sc.parse(data), [member])[0])
    assert message in str(info.value), str(info.value)


@pytest.mark.parametrize("data, lines", [
    (channel(shape="trapezoid", bottom_width=5.0, side_slope=2.0),
     ["  section            Trapezoid(bottom_width=5, side_slope=2), its lowest point on the bed"]),
    (along({"x": 0.0, **SURVEY}, {"x": 100.0, **SURVEY}),
     ["  sections           2 surveyed, at x = 0, 100 m (2 with banks); the bed is their lowest points",
      "  friction           the sections' own Manning n, R = A / P"]),
])
def test_the_check_describes_the_sections(data, lines):
    from openchannel.scenarios.check import describe

    text = describe(sc.parse(data)).splitlines()
    assert all(line in text for line in lines), text


@pytest.mark.parametrize("data, member, manning", [
    (channel(**SURVEY), {"section.manning.channel": 0.04}, [(0.06, 0.04, 0.05)]),
    (channel(**SURVEY), {"section.manning": 0.045}, [0.045]),
    (along({"x": 0.0, **SURVEY}, {"x": 100.0, **SURVEY, "manning": [0.07, 0.03, 0.08]}),
     {"section.manning.left": 0.1, "section.manning.right": 0.09}, [(0.1, 0.03, 0.09), (0.1, 0.03, 0.09)]),
])
def test_an_ensemble_member_sets_the_surveyed_sections_roughness(data, member, manning):
    from openchannel import ensemble

    s = sc.parse(data)
    changed = ensemble.apply(s, ensemble.check(s, [member])[0])
    sections = changed.sections.sections if changed.sections is not None else [changed.channel.section]
    assert [sec.manning for sec in sections] == manning
    assert [sec.station.tolist() for sec in sections] == [SURVEY["station"]] * len(manning)


@pytest.mark.parametrize("data, member, message", [
    (TRAPEZOID, {"section.manning": 0.03}, "section.manning: cannot be varied: the channel has no surveyed"),
    (channel(station=[0, 1, 2], elevation=[1, 0, 1]), {"section.manning": 0.03},
     "section.manning: cannot be varied: the sections carry no Manning n of their own"),
    (channel(station=[0, 1, 2], elevation=[1, 0, 1], manning=0.03), {"section.manning.left": 0.05},
     "section.manning.left: cannot be varied: the sections' Manning n is one for the whole section"),
    (channel(**SURVEY), {"section.manning.channel": -0.01}, "section.manning.channel: cross section manning must be"),
    (channel(**SURVEY), {"friction.manning": 0.03}, "manning: cannot be varied: the sections carry their own"),
])
def test_an_ensemble_refuses_roughness_the_sections_do_not_carry(data, member, message):
    from openchannel import ensemble

    s = sc.parse(data)
    with pytest.raises(ScenarioError) as info:
        ensemble.apply(s, ensemble.check(s, [member])[0])
    assert message in str(info.value), str(info.value)


def test_an_ensemble_member_of_a_trapezoid_runs_with_its_own_bottom_width():
    import math

    from openchannel.ensemble.member import run_member

    data = channel(shape="trapezoid", bottom_width=2.0, side_slope=1.0)
    data["initial"] = {"depth": 0.5, "Q": 1.0}
    data["boundary"] = {"upstream": {"type": "discharge", "Q": 4.0}, "downstream": {"type": "transmissive"}}
    data["friction"] = {"manning": 0.03}
    data["time"] = {"end": 600.0}
    s = sc.parse(data)
    narrow, wide = (run_member(s, {"section.bottom_width": b}) for b in (1.0, 4.0))
    assert narrow["status"] == wide["status"] == "ok" and math.isnan(wide["channel_width"])
    assert np.all(wide["final_h"] < narrow["final_h"])  # the same discharge spread over a wider bottom
    # The Dataset labels the final discharge as the whole section's (no width to share it over).
    pytest.importorskip("xarray")
    from openchannel import ensemble
    from openchannel.ensemble.dataset import assemble

    members = ensemble.check(s, [{"section.bottom_width": 1.0}, {"section.bottom_width": 4.0}])
    ds = assemble(s, members, [narrow, wide])
    assert ds["final_q"].attrs == {"units": "m3 s-1", "long_name": "discharge at the end of the run"}
    np.testing.assert_array_equal(ds["final_q"].values[1], wide["final_q"])


def network_of(**section):
    """The one-reach network with the reach's section (or surveyed [[reach.section]] tables)."""
    return ns.parse_network(reach(**section, initial={"depth": 1.0, "Q": 0.0}))


SURVEYED_NETWORK = {"section": [{"x": 0.0, **SURVEY}, {"x": 100.0, **SURVEY}], "bed": None}


@pytest.mark.parametrize("section, name, value, expected", [
    ({"section": TRAPEZOID_REACH}, "reach.main.section.bottom_width", 2.0, oc.Trapezoid(2.0, side_slope=1.0)),
    ({"section": TRAPEZOID_REACH}, "reach.main.section.left_slope", 3.0,
     oc.Trapezoid(5.0, left_slope=3.0, right_slope=1.0)),
    ({"section": {**SURVEY}}, "reach.main.section.manning.channel", 0.04,
     oc.CrossSection(SURVEY["station"], SURVEY["elevation"], manning=(0.06, 0.04, 0.05), banks=(4.0, 9.0))),
    (SURVEYED_NETWORK, "reach.main.section.manning", 0.04,
     oc.CrossSection(SURVEY["station"], SURVEY["elevation"], manning=0.04, banks=(4.0, 9.0))),
])
def test_a_network_member_sets_a_reachs_section(section, name, value, expected):
    from openchannel import ensemble

    s = network_of(**section)
    changed = ensemble.apply(s, ensemble.check(s, [{name: value}])[0]).reaches[0]
    got = [sec for _, sec in changed["sections"]] if "sections" in changed else [changed["section"]]
    assert got == [expected] * len(got)
    assert s.reaches[0] != changed  # the scenario itself is left as it was


@pytest.mark.parametrize("section, name, value, message", [
    ({"section": TRAPEZOID_REACH}, "reach.main.width", 3.0, "reach 'main' has no parameter 'width'"),
    ({"section": TRAPEZOID_REACH}, "reach.main.section.manning", 0.03, "has no parameter 'section.manning'"),
    ({"section": TRAPEZOID_REACH}, "reach.main.section.bottom_width", -1.0, "bottom_width must be a non-negative"),
    (SURVEYED_NETWORK, "reach.main.manning", 0.03, "has no parameter 'manning'; choose one of section.manning"),
    (SURVEYED_NETWORK, "reach.main.section.side_slope", 1.0, "has no parameter 'section.side_slope'"),
    ({}, "reach.main.section.bottom_width", 1.0, "has no parameter 'section.bottom_width'; choose one of width"),
])
def test_a_network_member_refuses_section_parameters_that_do_not_apply(section, name, value, message):
    from openchannel import ensemble

    s = network_of(**section) if section else ns.parse_network(NETWORK)
    with pytest.raises(ScenarioError) as info:
        ensemble.apply(s, ensemble.check(s, [{name: value}])[0])
    assert message in str(info.value), str(info.value)


def test_a_network_member_of_trapezoids_runs_with_its_own_bottom_width():
    from openchannel.ensemble.member import run_member

    data = reach(section=TRAPEZOID_REACH, initial={"depth": 0.5, "Q": 1.0}, friction={"manning": 0.03},
                 boundary={"upstream": {"type": "discharge", "Q": 4.0}, "downstream": {"type": "transmissive"}})
    data["time"] = {"end": 600.0}
    s = ns.parse_network(data)
    narrow, wide = (run_member(s, {"reach.main.section.bottom_width": b}) for b in (1.0, 4.0))
    assert narrow["status"] == wide["status"] == "ok"
    assert np.all(wide["final_h"] < narrow["final_h"])  # the same discharge spread over a wider bottom
    pytest.importorskip("xarray")
    from openchannel import ensemble
    from openchannel.ensemble.dataset import assemble

    members = ensemble.check(s, [{"reach.main.section.bottom_width": b} for b in (1.0, 4.0)])
    ds = assemble(s, members, [narrow, wide])
    assert ds["final_q"].attrs == {"units": "m3 s-1", "long_name": "discharge at the end of the run"}
    assert ds["reach_main_section_bottom_width"].attrs["units"] == "m"
