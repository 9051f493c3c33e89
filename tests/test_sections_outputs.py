"""The files and figures of a channel of cross sections: what they hold, and
that a run continued from them is the run itself, bit for bit."""

import json
from pathlib import Path

import numpy as np
import pytest

import openchannel as oc
from openchannel.outputs.cf import SECTION_VARIABLES
from openchannel.scenarios import runner, scenario as sc

xr = pytest.importorskip("xarray")
pytest.importorskip("netCDF4")

EXAMPLES = Path(__file__).resolve().parents[1] / "examples" / "scenarios"
SURVEYED = [
    (0.0, oc.CrossSection([0, 10, 20, 23, 29, 32, 42, 52], [6, 5, 4.6, 2, 2.1, 4.4, 4.8, 6.2],
                          manning=(0.06, 0.03, 0.07), banks=(20.0, 32.0))),
    (400.0, oc.CrossSection([0, 12, 19, 22, 27, 31, 45, 50], [5.6, 4.4, 4.1, 1.6, 1.5, 4.0, 4.3, 5.9],
                            manning=(0.06, 0.03, 0.07), banks=(19.0, 31.0))),
]


def run(kind, until=600.0, outputs=(0.0, 200.0, 400.0, 600.0)):
    """A short flood in a trapezoid ("section") or between two surveyed sections ("sections")."""
    mesh = oc.Mesh.uniform(400.0, 16)
    inflow = oc.Discharge(Q=oc.TimeSeries([[0.0, 2.0], [300.0, 25.0], [600.0, 2.0]]))
    if kind == "section":
        sim = oc.Simulation(mesh, bed=lambda x: 3.0 - 0.002 * x, section=oc.Trapezoid(3.0, left_slope=1.0,
                                                                                        right_slope=2.0),
                            depth=0.4, Q=2.0, manning=0.03, upstream=inflow,
                            downstream=oc.NormalDepth(0.002, manning=0.03))
    else:
        sim = oc.Simulation(mesh, sections=SURVEYED, depth=0.6, Q=2.0, upstream=inflow,
                            downstream=oc.NormalDepth(0.001, manning=0.03))
    return sim.run(until=until, outputs=list(outputs))


@pytest.fixture(scope="module", params=["section", "sections"])
def saved(request, tmp_path_factory):
    result = run(request.param)
    path = result.to_netcdf(tmp_path_factory.mktemp("nc") / f"{request.param}.nc")
    return request.param, result, path


def test_the_file_holds_the_sections_quantities_with_their_cf_attributes(saved):
    kind, result, path = saved
    with xr.open_dataset(path, decode_times=False) as ds:
        for name, (units, long_name) in SECTION_VARIABLES.items():
            var = ds[name]
            assert var.dims == ("x", "time") and var.attrs["units"] == units and var.attrs["long_name"] == long_name
            np.testing.assert_array_equal(var.values.T, getattr(result, {"h": "h"}.get(name, name)))
        assert ds.stage.attrs["standard_name"] == "water_surface_height_above_reference_datum"
        assert ds.Q.attrs["standard_name"] == "water_volume_transport_in_river_channel"
        # the rectangle's per-unit-width quantities and width are not written for a section
        assert not {"unit_discharge", "u", "discharge", "width"} & set(ds.variables)
        assert "width" not in ds.attrs
        cs = result.channel_sections
        h = ds.h.values.T
        np.testing.assert_array_equal(ds.top_width.values.T, cs.top_width(h))
        np.testing.assert_array_equal(ds.A.values.T, result.A)
        if kind == "section":  # the trapezoid's closed forms
            b, m = 3.0, 3.0
            np.testing.assert_allclose(ds.top_width.values.T, b + m * h, rtol=1e-14)
            perimeter = b + (np.sqrt(2.0) + np.sqrt(5.0)) * h
            np.testing.assert_allclose(ds.hydraulic_radius.values.T, (b * h + m * h * h / 2) / perimeter,
                                       rtol=1e-12)
            assert oc.model.sections.section_from_dict(json.loads(ds.attrs["section"])) == result.section
        else:
            assert oc.SectionSeries.from_dicts(json.loads(ds.attrs["sections"])).as_dicts() == \
                result.sections.as_dicts()
            np.testing.assert_array_equal(ds.section_manning.values[0], [0.06, 0.03, 0.07])
        wet = result.A > 0.0
        np.testing.assert_allclose(ds.velocity.values.T[wet], (result.Q / result.A)[wet], rtol=1e-9)


def test_the_csv_holds_the_same_numbers(saved, tmp_path):
    from openchannel.outputs.writers import Record, write_csv

    kind, result, _ = saved
    path = write_csv(Record(kind, result, result.nodes), tmp_path / "run.csv")
    lines = path.read_text().splitlines()
    assert lines[0] == "time_s,x_m,z_m,h_m,stage_m,A_m2,Q_m3_s-1,top_width_m,hydraulic_radius_m,velocity_m_s-1"
    table = np.loadtxt(path, delimiter=",", skiprows=1)
    assert table.shape == (result.times.size * result.x.size, 10)
    last = table[-result.x.size:]
    for column, name in enumerate(("h", "stage", "A", "Q", "top_width", "hydraulic_radius", "velocity"), start=3):
        np.testing.assert_array_equal(last[:, column], getattr(result, name)[-1])


def test_a_run_continued_from_its_file_is_the_run_bit_for_bit(saved):
    kind, whole, path = saved
    continued = oc.Simulation.from_dataset(path, at=200.0).run(until=600.0, outputs=[400.0, 600.0])
    for name in ("A", "Q", "h"):
        np.testing.assert_array_equal(getattr(continued, name)[-1], getattr(whole, name)[-1])
    assert (continued.section is None) == (kind == "sections")


@pytest.mark.parametrize("name", ["trapezoid-reach", "surveyed-reach"])
def test_the_command_continues_a_run_of_sections_and_refuses_other_sections(name, tmp_path):
    scenario = sc.load(EXAMPLES / f"{name}.toml").with_options(end_time=1800.0, output_times=[0.0, 900.0, 1800.0])
    whole = runner.simulate(scenario)
    from openchannel.outputs.writers import write_netcdf

    path = write_netcdf(whole, tmp_path / "whole.nc")
    continued = runner.simulate(scenario, start=runner.restart_state(scenario, path, at=900.0))
    np.testing.assert_array_equal(continued.result.A[-1], whole.result.A[-1])
    np.testing.assert_array_equal(continued.result.Q[-1], whole.result.Q[-1])
    other = scenario.channel.section
    if other is not None:
        import dataclasses

        changed = dataclasses.replace(scenario, channel=dataclasses.replace(
            scenario.channel, section=oc.Trapezoid(5.0, side_slope=2.5)))
    else:
        import dataclasses

        pairs = list(zip(scenario.sections.x, scenario.sections.sections))
        changed = dataclasses.replace(scenario, sections=oc.SectionSeries(pairs[:-1]))
    with pytest.raises(sc.ScenarioError, match="of another run than the scenario's"):
        runner.restart_state(changed, path, at=900.0)


@pytest.mark.parametrize("kind, x, time", [("section", 130.0, 300.0), ("sections", 210.0, 400.0),
                                           ("sections", 0.0, None), ("section", 400.0, 0.0)])
def test_the_section_figure_holds_the_runs_wetted_area(kind, x, time):
    pytest.importorskip("matplotlib")
    from test_sections_plot import filled_area

    result = run(kind)
    fig = result.plot_section(x, time=time)
    ax = next(a for a in fig.axes if a.get_label() == "section")
    k = min(int(x // 25.0), 15)
    i = result.times.size - 1 if time is None else int(np.argmin(np.abs(result.times - time)))
    fills = sorted(ax.collections, key=filled_area)
    now = fills[0] if result.stage[i, k] <= result.envelope.max_stage[k] else fills[1]
    assert filled_area(now) == pytest.approx(float(result.A[i, k]), rel=1e-9)
    cs = result.channel_sections
    assert filled_area(now) == pytest.approx(float(cs.area(result.h[i])[k]), rel=1e-12)
    highest = result.envelope.max_stage[k] - result.z[k]
    assert filled_area(fills[-1]) == pytest.approx(float(cs.area(np.full(16, highest))[k]), rel=1e-12)


def test_the_section_figure_refuses_a_place_outside_the_channel():
    with pytest.raises(ValueError, match="outside the channel"):
        run("section", until=10.0, outputs=(0.0, 10.0)).plot_section(-5.0)


def test_the_command_draws_the_section_at_each_gauge(tmp_path):
    pytest.importorskip("matplotlib")
    scenario = sc.load(EXAMPLES / "trapezoid-reach.toml").with_options(end_time=600.0)
    plan = runner.plan_outputs(scenario, tmp_path, ["png"])
    assert plan.files["sections"] == tmp_path / "trapezoid-reach.sections.png"
    runner.write_outputs(runner.simulate(scenario), plan)
    assert plan.files["sections"].stat().st_size > 0
    from openchannel.outputs.section_plot import sections_figure

    fig = sections_figure(runner.simulate(scenario))
    assert [a.get_title().split(":")[0] for a in fig.axes] == ["trapezoid-reach, middle"]
    rectangle = sc.load(EXAMPLES / "sloping-reach.toml")
    assert "sections" not in runner.plan_outputs(rectangle, tmp_path, ["png"]).files


def test_the_gauges_of_a_channel_of_sections_hold_its_discharge_once(tmp_path):
    from openchannel.outputs.writers import Record, write_gauge_csv

    mesh = oc.Mesh.uniform(400.0, 16)
    sim = oc.Simulation(mesh, sections=SURVEYED, depth=0.6, Q=2.0, upstream=oc.Discharge(Q=5.0),
                        downstream=oc.NormalDepth(0.001, manning=0.03))
    result = sim.run(until=100.0, outputs=[0.0, 100.0], gauges={"mid": 200.0}, gauge_interval=20.0)
    lines = write_gauge_csv(Record("g", result, result.nodes), tmp_path / "g.csv").read_text().splitlines()
    assert lines[0] == "station,x_m,time_s,stage_m,depth_m,velocity_m_s-1,discharge_m3_s-1"
    assert float(lines[1].split(",")[-1]) == result.gauges.discharge[0, 0]
    with xr.open_dataset(result.to_netcdf(tmp_path / "g.nc"), decode_times=False) as ds:
        assert "gauge_q" not in ds and "gauge_discharge" in ds
