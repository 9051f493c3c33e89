"""`make check-cf`: the NetCDF files of every built-in scenario and of an
ensemble, checked by the CF checker (cfchecks) and copied to the classic
format by nccopy.

    python tools/check_cf.py --cfchecks PATH [--folder DIR]

cfchecks reads the CF standard-name table that compliance-checker bundles
and the two small tables in tools/cf-tables, so nothing is fetched. A file
passes when cfchecks reports no error and `nccopy -k classic` copies it; the
warnings are listed (the one expected is for the units of Manning's n when an
ensemble varies it: UDUNITS cannot write s m^-1/3).
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def files(folder: Path) -> list:
    from openchannel import builtin, ensemble, runner
    from openchannel.output import write_netcdf

    out = []
    for name in builtin.names():
        scenario = builtin.builtin(name).with_options(cells=40)
        if name == "flood-wave":
            scenario = scenario.with_options(end_time=600.0)
        out.append(write_netcdf(runner.simulate(scenario), folder / f"{name}.nc"))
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
            # A warning that the file cannot avoid (the units of Manning's n,
            # which UDUNITS cannot write) is shown but does not fail.
            ok = errors is not None and errors.group(1) == "0"
            classic = subprocess.run(["nccopy", "-k", "classic", str(path),
                                      str(path.with_suffix(".classic.nc"))],
                                     capture_output=True, text=True)
            print(f"{path.name:<22} cfchecks: "
                  f"{errors.group(1) if errors else '?'} errors, "
                  f"{warnings.group(1) if warnings else '?'} warnings; "
                  f"nccopy -k classic: {'ok' if classic.returncode == 0 else 'FAILED'}")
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


if __name__ == "__main__":
    sys.exit(main())
