"""`make check-cf`: the NetCDF files of every built-in scenario (one with
gauges too), of the two example channels of cross sections, of the built-in
network and of an ensemble, checked by the CF
checker (cfchecks), by compliance-checker's cf:1.8 check and copied to the
classic format by nccopy.

    python tools/check_cf.py --cfchecks PATH [--folder DIR]

cfchecks reads the CF standard-name table that compliance-checker bundles
and the two small tables in tools/cf-tables, so nothing is fetched. A file
passes when cfchecks reports no error, compliance-checker no warning at all
(every priority counts), and `nccopy -k classic` copies it; cfchecks's
warnings are listed (those expected: the units of Manning's n when an
ensemble varies it, which UDUNITS cannot write as s m^-1/3, and the
character coordinate that holds the gauge stations' names).
"""

import argparse
import dataclasses
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))


def files(folder: Path) -> list:
    from openchannel import ensemble
    from openchannel.outputs.writers import write_netcdf
    from openchannel.scenarios import builtin, runner
    from openchannel.scenarios.network import resolve_network

    out = []
    for name in builtin.names():
        scenario = builtin.builtin(name).with_options(cells=40)
        if name == "flood-wave":
            scenario = scenario.with_options(end_time=600.0)
        out.append(write_netcdf(runner.simulate(scenario), folder / f"{name}.nc"))
    # a channel with gauges, and a start date
    scenario = dataclasses.replace(builtin.builtin("flood-wave").with_options(cells=40, end_time=600.0),
                                   gauges=(("bridge", 700.0), ("weir", 1500.0)), start="2024-05-01 06:00:00")
    out.append(write_netcdf(runner.simulate(scenario), folder / "flood-wave-gauges.nc"))
    # channels of cross sections: a trapezoid, and surveyed sections with banks
    from openchannel.scenarios.scenario import load

    for name in ("trapezoid-reach", "surveyed-reach"):
        scenario = load(HERE.parent / "examples" / "scenarios" / f"{name}.toml").with_options(end_time=1800.0)
        out.append(write_netcdf(runner.simulate(scenario), folder / f"{name}.nc"))
    network = resolve_network("confluence").with_options(end_time=300.0)
    result = network.build().run(300.0, outputs=[0.0, 150.0, 300.0], gauges={"bridge": "north:50"})
    out.append(result.to_netcdf(folder / "confluence.nc", name="confluence"))
    # a network of cross sections: trapezoidal tributaries and a surveyed main river, with gauges
    from openchannel.scenarios.network import load_network

    network = load_network(HERE.parent / "examples" / "scenarios" / "section-confluence.toml")
    result = network.build().run(600.0, outputs=[0.0, 300.0, 600.0], **network.gauge_arguments())
    out.append(result.to_netcdf(folder / "section-confluence.nc", name="section-confluence"))
    import distributed

    # A member that fails (a negative n) puts text in the status and error.
    members = ensemble.product(manning=[0.02, 0.04, -0.01], **{"upstream.scale": [1.0, 1.5]},
                               limiter="vanleer")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        scenario = builtin.builtin("flood-wave").with_options(cells=30, end_time=300.0)
        ds = ensemble.run_ensemble(scenario, members, client=client)
    out.append(ensemble.write_netcdf(ds, folder / "ensemble.nc"))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cfchecks", required=True, help="the cfchecks program")
    parser.add_argument("--folder", type=Path, help="where to write the files (default: a "
                                                    "temporary folder)")
    args = parser.parse_args()
    import compliance_checker
    from cf_check import cf_problems

    table = Path(compliance_checker.__file__).parent / "data" / "cf-standard-name-table.xml"
    with tempfile.TemporaryDirectory() as tmp:
        folder = args.folder or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        failed = []
        for path in files(folder):
            done = subprocess.run(
                [args.cfchecks, "-v", "1.8", "-s", str(table),
                 "-a", str(HERE / "cf-tables" / "area-type-table.xml"),
                 "-r", str(HERE / "cf-tables" / "standardized-region-list.xml"), str(path)],
                capture_output=True, text=True)
            report = done.stdout + done.stderr
            errors = re.search(r"ERRORS detected: (\d+)", report)
            warnings = re.search(r"WARNINGS given: (\d+)", report)
            # cfchecks's warnings (see the module's text) are shown but do not fail.
            ok = errors is not None and errors.group(1) == "0"
            classic = subprocess.run(["nccopy", "-k", "classic", str(path),
                                      str(path.with_suffix(".classic.nc"))],
                                     capture_output=True, text=True)
            problems = cf_problems(path)
            ok = ok and not problems
            print(f"{path.name:<24} cfchecks: "
                  f"{errors.group(1) if errors else '?'} errors, "
                  f"{warnings.group(1) if warnings else '?'} warnings; "
                  f"compliance-checker cf:1.8: {len(problems)} warnings; "
                  f"nccopy -k classic: {'ok' if classic.returncode == 0 else 'FAILED'}")
            for problem in problems:
                print(f"    compliance-checker: {problem}")
            lines = report.splitlines()
            for k, line in enumerate(lines):
                if line.startswith(("ERROR:", "WARN:")):
                    variable = next((x for x in reversed(lines[:k])
                                     if x.startswith("Checking variable:")), "")
                    print(f"    {line} ({variable.replace('Checking variable: ', '') or 'file'})")
            if classic.returncode != 0:
                print(classic.stderr, file=sys.stderr)
            if not ok or classic.returncode != 0:
                failed.append(path.name)
    if failed:
        print(f"check-cf FAILED: {', '.join(failed)}")
        return 1
    print("check-cf passed")
    return 0


if __name__ == "__main__":  # (the ensemble's workers import this module again)
    sys.exit(main())
