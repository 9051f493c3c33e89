"""A network of cross sections from its scenario file to its files: run by
the command, still water stays still, the volume is kept, a steady flow
carries the inflows through the outlet, the files hold the sections'
quantities, and a run continued from its NetCDF file is the run bit for bit."""

import json
from pathlib import Path

import numpy as np
import pytest

import openchannel as oc
from openchannel.cli import main
from openchannel.outputs.cf import SECTION_VARIABLES
from openchannel.scenarios import network as ns

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")
pytest.importorskip("matplotlib")

EXAMPLES = Path(__file__).resolve().parents[1] / "examples" / "scenarios"

def trapezoid_reach(name, length, cells, shape, bed, initial, end, boundary) -> str:
    """A [[reach]] table of a trapezoid ``shape`` (the keys after ``shape``,
    TOML text) with its ``bed`` and ``initial`` keys and the boundary
    ``boundary`` at its ``end``."""
    return (f'[[reach]]\nname = "{name}"\nlength = {length}\ncells = {cells}\n'
            f'section = {{ shape = "trapezoid", {shape} }}\nbed = {{ {bed} }}\nfriction = {{ manning = 0.03 }}\n'
            f'initial = {{ {initial} }}\n[reach.boundary.{end}]\n{boundary}\n\n')


def fill(template: str, **values) -> str:
    """``template`` with each ``{key}`` replaced by its value's text."""
    for key, value in values.items():
        template = template.replace(f"{{{key}}}", str(value))
    return template


# Two trapezoidal tributaries and a main reach between two surveyed sections
# (one inline, one in a CSV file) join at a pond. {north}, {south} and
# {outlet} are the two inflows and the main reach's downstream end.
NETWORK = (trapezoid_reach("north", 400.0, 10, "bottom_width = 3.0, side_slope = 1.5", "slope = 0.002, elevation = 2.0",
                           "stage = {stage}, Q = 0.0", "upstream", "{north}")
           + trapezoid_reach("south", 300.0, 10, "bottom_width = 2.0, left_slope = 1.0, right_slope = 2.0",
                             "slope = 0.001, elevation = 1.5", "stage = {stage}, Q = 0.0", "upstream", "{south}")
           + """
[[reach]]
name = "main"
length = 600.0
cells = 15
[[reach.section]]
x = 0.0
station = [0.0, 10.0, 14.0, 16.0, 20.0, 30.0]
elevation = [3.5, 2.4, 1.3, 1.2, 2.3, 3.6]
manning = [0.05, 0.03, 0.06]
banks = [10.0, 20.0]
[[reach.section]]
x = 600.0
file = "xs.csv"
manning = [0.05, 0.03, 0.06]
banks = [9.0, 21.0]
[reach.initial]
stage = {stage}
Q = 0.0
[reach.boundary.downstream]
{outlet}

[[junction]]
name = "pond"
ends = ["north:end", "south:end", "main:start"]
storage = 50.0

[time]
end = {end}
output_interval = {interval}
gauge_interval = 30.0

[[gauge]]
name = "bridge"
reach = "main"
x = 300.0
""")
XS = ("station,elevation\n0.0,3.0\n9.0,1.9\n13.0,0.7\n17.0,0.6\n21.0,1.8\n31.0,3.2\n")
WALL = 'type = "wall"'


def write(folder: Path, *, stage=2.5, north=WALL, south=WALL, outlet=WALL, end=600.0, interval=300.0) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "xs.csv").write_text(XS)
    path = folder / "sections.toml"
    path.write_text(fill(NETWORK, stage=stage, north=north, south=south, outlet=outlet, end=end, interval=interval))
    return path


def run(path: Path, out: Path, *args) -> xr.Dataset:
    assert main(["run", str(path), "--out", str(out), "-q", *args]) == 0
    return xr.load_dataset(out / f"{path.stem}.nc", decode_times=False)


@pytest.fixture(scope="module")
def flood(tmp_path_factory):
    """A flood down the north tributary into the pond, out at normal depth."""
    folder = tmp_path_factory.mktemp("flood")
    path = write(folder, stage=1.9, north='type = "discharge"\nhydrograph = { t = [0, 300, 900], Q = [1.0, 6.0, 1.0] }',
                 south='type = "discharge"\nQ = 0.5', outlet='type = "normal_depth"\nslope = 0.001', end=900.0)
    return path, run(path, folder / "out")


@pytest.mark.parametrize("stage", [2.0, 2.5])  # the main reach's upper floodplains dry, and all wet
def test_still_water_in_a_network_of_sections_stays_still(tmp_path, stage):
    # the pond and every reach at one level over dry and wet banks: the
    # sections' pressure balances their bed and banks to round-off
    ds = run(write(tmp_path, stage=stage), tmp_path / "out")
    np.testing.assert_allclose(ds.stage.values, stage, rtol=0.0, atol=1e-12)
    np.testing.assert_allclose(ds.Q.values, 0.0, rtol=0.0, atol=1e-11)
    np.testing.assert_allclose(ds.junction_level.values, stage, rtol=0.0, atol=1e-12)
    assert np.all(ds.top_width.values > 0.0)


# Two trapezoidal reaches on one slope in series, through a junction without
# storage, in uniform flow: 5 m3/s at its normal depth {h0}.
SERIES = (trapezoid_reach("upper", 1000.0, 20, "bottom_width = 5.0, side_slope = 2.0", "slope = 0.001, elevation = 2.0",
                          "depth = {h0}, Q = 5.0", "upstream", 'type = "discharge"\nQ = 5.0')
          + trapezoid_reach("lower", 1000.0, 20, "bottom_width = 5.0, side_slope = 2.0",
                            "slope = 0.001, elevation = 1.0", "depth = {h0}, Q = 5.0", "downstream", "{outlet}")
          + '[[junction]]\nname = "join"\nends = ["upper:end", "lower:start"]\n\n[time]\nend = 3600.0\n')


@pytest.mark.parametrize("outlet, tolerance", [
    # the uniform flow is a steady state of the scheme: held to round-off
    ('type = "stage"\nvalue = {h0}', 1e-10),
    # the section's rating, linear between depths 2.5 mm apart: its error in
    # the depth is of the order of (2.5 mm)^2 / 8
    ('type = "normal_depth"\nslope = 0.001', 1e-6),
])
def test_two_trapezoidal_reaches_through_a_junction_hold_normal_depth(outlet, tolerance):
    import tomllib

    h0 = oc.Trapezoid(5.0, side_slope=2.0).normal_depth(5.0, 0.001, "manning", 0.03)
    text = fill(SERIES, outlet=outlet, h0=repr(h0))
    result = ns.parse_network(tomllib.loads(text)).build().run(3600.0)
    np.testing.assert_allclose(result.h[-1], h0, rtol=0.0, atol=tolerance)
    np.testing.assert_allclose(result.Q[-1], 5.0, rtol=tolerance)
    assert result.junction_level[-1, 0] == pytest.approx(1.0 + h0, abs=tolerance)


def test_a_steady_flow_carries_the_inflows_through_the_outlet(tmp_path):
    # 4 + 2 m3/s in. Steady to 1e-10 per step, the stored volume V changes
    # by at most 1e-10 V / dt ~ 3e-6 m3/s, so the outlet face carries the
    # inflows to 1e-6 of them
    path = write(tmp_path, stage=1.9, north='type = "discharge"\nQ = 4.0', south='type = "discharge"\nQ = 2.0',
                 outlet='type = "normal_depth"\nslope = 0.001', end=1e6, interval=1e6)
    ds = run(path, tmp_path / "out", "--steady", "1e-10")
    assert ds.time.values[-1] < 1e6  # it became steady
    dt = ds.step_dt.values[-1]
    assert ds.step_inflow.values[-1] / dt == pytest.approx(6.0, rel=1e-14)
    assert ds.step_outflow.values[-1] / dt == pytest.approx(6.0, rel=1e-6)
    assert ds.junction_level.values[0, -1] > ds.stage.values[25, -1]  # the water falls out of the pond


def test_the_volume_of_a_flood_is_kept(flood):
    _, ds = flood
    kept = ds.step_volume.values[-1] - ds.attrs["initial_volume"]
    net = float(np.sum(ds.step_inflow.values) - np.sum(ds.step_outflow.values))
    assert abs(kept - net) <= 1e-12 * ds.attrs["initial_volume"] * ds.step.size
    assert ds.Q.values.max() > 5.0  # the flood came through


def test_the_files_hold_each_reachs_sections_and_quantities(flood):
    path, ds = flood
    result = ns.load_network(path).build().run(900.0, [0.0, 300.0, 600.0, 900.0])
    for name, (units, long_name) in SECTION_VARIABLES.items():
        var = ds[name]
        assert var.dims == ("element", "time") and (var.units, var.long_name) == (units, long_name)
        np.testing.assert_array_equal(var.values.T, getattr(result, name))
    assert ds.Q.standard_name == "water_volume_transport_in_river_channel"
    assert not {"unit_discharge", "u", "discharge", "width", "gauge_q"} & set(ds.variables)
    geometry = dict(zip(ds.reach_name.values, (json.loads(t) for t in ds.reach_section.values)))
    assert oc.model.sections.section_from_dict(geometry["north"]) == oc.Trapezoid(3.0, side_slope=1.5)
    series = oc.SectionSeries.from_dicts(geometry["main"])
    np.testing.assert_array_equal(series.sections[1].station, [0.0, 9.0, 13.0, 17.0, 21.0, 31.0])
    for r, reach in enumerate(result.mesh.reaches):  # each reach's own tables
        s = result.mesh.reach_slice(r)
        np.testing.assert_array_equal(ds.top_width.values.T[:, s], reach.channel_sections.top_width(result.h[:, s]))
    b, m = 3.0, 1.5  # the north trapezoid's closed forms
    h = ds.h.values.T[:, :10]
    np.testing.assert_allclose(ds.top_width.values.T[:, :10], b + 2 * m * h, rtol=1e-14)
    np.testing.assert_allclose(ds.hydraulic_radius.values.T[:, :10],
                               (b + m * h) * h / (b + 2 * np.sqrt(1 + m * m) * h), rtol=1e-12)
    table = np.genfromtxt(path.parent / "out" / "sections.csv", delimiter=",", names=True, dtype=None,
                          encoding="utf-8")
    assert table.dtype.names == ("reach", "time_s", "x_m", "z_m", "h_m", "stage_m", "A_m2", "Q_m3_s1",
                                 "top_width_m", "hydraulic_radius_m", "velocity_m_s1")
    main_last = table[(table["reach"] == "main") & (table["time_s"] == 900.0)]
    np.testing.assert_array_equal(main_last["top_width_m"], ds.top_width.values[20:, -1])  # after 10 + 10
    np.testing.assert_array_equal(main_last["velocity_m_s1"], ds.velocity.values[20:, -1])
    assert (path.parent / "out" / "sections.sections.png").stat().st_size > 0


def test_a_reachs_section_figure_holds_the_runs_wetted_area(flood):
    from test_sections_plot import filled_area

    path, _ = flood
    result = ns.load_network(path).build().run(900.0, [0.0, 450.0, 900.0])
    fig = result.plot_section("main", 300.0, time=450.0)
    ax = next(a for a in fig.axes if a.get_label() == "section")
    k = 20 + 7  # main's element around x = 300 m (40 m each), after the tributaries' 10 + 10
    fills = sorted(ax.collections, key=filled_area)  # the water at t = 450 s is at or below its highest
    now = fills[0] if result.stage[1, k] <= result.envelope.max_stage[k] else fills[1]
    assert filled_area(now) == pytest.approx(float(result.A[1, k]), rel=1e-9)


def test_a_network_of_sections_continues_from_its_file_bit_for_bit(flood, tmp_path):
    path, whole = flood
    continued = run(path, tmp_path / "continued", "--restart", str(path.parent / "out" / "sections.nc"),
                    "--at", "300")
    np.testing.assert_array_equal(continued.time.values, [300.0, 600.0, 900.0])
    for name in ("A", "Q", "h", "top_width", "junction_level", "junction_volume"):
        np.testing.assert_array_equal(continued[name].values[..., -1], whole[name].values[..., -1])
    # a scenario whose reach has another section is refused, and nothing is written
    other = write(tmp_path / "other", stage=1.9, north='type = "discharge"\nQ = 1.0',
                  south='type = "discharge"\nQ = 0.5', outlet='type = "normal_depth"\nslope = 0.001', end=900.0)
    other.write_text(other.read_text().replace("bottom_width = 3.0", "bottom_width = 3.5"))
    assert main(["run", str(other), "--out", str(tmp_path / "refused"), "-q", "--restart",
                 str(path.parent / "out" / "sections.nc"), "--at", "300"]) != 0
    assert not (tmp_path / "refused").exists() or not any((tmp_path / "refused").iterdir())


def test_the_example_network_of_sections_is_read_and_described():
    from openchannel.scenarios.check import describe

    scenario = ns.load_network(EXAMPLES / "section-confluence.toml")
    text = describe(scenario)
    assert "reach north        40 cells, x = 0 .. 1200 m, section Trapezoid(bottom_width=4, side_slope=1.5)" in text
    assert "reach main         100 cells, x = 0 .. 3000 m, sections 3 surveyed, at x = 0, 1500, 3000 m" in text
    assert "table section[1].file from section-confluence-1500.csv" in text
    net = scenario.build()
    assert [type(r.channel_sections.section or r.channel_sections.series).__name__ for r in net.reaches] == \
        ["Trapezoid", "Trapezoid", "SectionSeries"]


def test_lateral_inflows_into_a_reach_of_sections_bring_whole_discharges():
    # a point inflow's Q (m3/s) and a reach inflow's value (m3/s per metre of
    # a section, which has no width to share it over), between walls
    import tomllib

    text = (trapezoid_reach("main", 100.0, 10, "bottom_width = 2.0, side_slope = 1.0", "slope = 0.0",
                            "depth = 1.0, Q = 0.0", "upstream", 'type = "wall"')
            + '[reach.boundary.downstream]\ntype = "wall"\n\n'
            + '[[lateral]]\nreach = "main"\nx = 50.0\nQ = 0.5\n\n'
            + '[[lateral]]\nreach = "main"\nstart = 0.0\nend = 100.0\nvalue = 0.001\n\n[time]\nend = 100.0\n')
    net = ns.parse_network(tomllib.loads(text)).build()
    before = net.volume()
    net.run(100.0)
    assert net.volume() - before == pytest.approx((0.5 + 0.001 * 100.0) * 100.0, rel=1e-12)
