"""The ``openchannel`` command: run scenarios, validate against exact solutions.

    openchannel run dam-break-wet --out out/wet
    openchannel run my-reach.toml --cells 400 --end 1800
    openchannel check my-reach.toml
    openchannel validate
    openchannel list

Exit status: 0 on success, 1 when a run fails, its outputs cannot be
written or a validation case misses its bound, 2 for bad usage, a bad
scenario or an output folder that cannot be written (nothing runs then),
130 after Ctrl-C and 143 after SIGTERM (the completed snapshots of a run are
kept as name.partial.*), 141 when the reader of the output went away.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import signal
import sys
import threading
import time
from pathlib import Path
from typing import Optional, Sequence

from .scenarios import builtin
from ._version import __version__
from .engine import LIMITERS
from .model.stepping import SCHEMES
from .scenarios.scenario import Limits, ScenarioError
from .validate import CASES

#: The formats that ``openchannel run --formats`` can write.
OUTPUT_FORMATS = ("netcdf", "csv", "png")
EXIT_FAILED, EXIT_USAGE = 1, 2
# The shell's conventions: 128 + the signal's number.
#: Exit status after Ctrl-C (SIGINT), as shells report it.
EXIT_INTERRUPTED = 128 + signal.SIGINT
#: Exit status after SIGTERM.
EXIT_TERMINATED = 128 + signal.SIGTERM
#: Exit status when the reader of standard output went away.
EXIT_BROKEN_PIPE = 128 + getattr(signal, "SIGPIPE", 13)


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the program is, so that it stops as on Ctrl-C."""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {value}")
    return value


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


def _times(text: str) -> list:
    try:
        return [float(t) for t in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected times in seconds separated by commas, got {text!r}") from None


def _limit(text: str):
    names = [f.name for f in dataclasses.fields(Limits)]
    key, sep, value = text.partition("=")
    key = key.strip().replace("-", "_")
    try:
        number = float(value)
        if not (number >= 1 and number == int(number)):
            raise ValueError
    except (ValueError, OverflowError):
        raise argparse.ArgumentTypeError(
            f"expected NAME=N with N a positive integer, got {text!r}") from None
    if not sep or key not in names:
        raise argparse.ArgumentTypeError(
            f"expected NAME=N with NAME one of {', '.join(n.replace('_', '-') for n in names)}; "
            f"got {text!r}")
    return key, int(number)


def _choices(names, default: str) -> str:
    """``a (default), b, c or d``: every choice of a registry, for help texts."""
    words = [f"{n} (default)" if n == default else n for n in names]
    return ", ".join(words[:-1]) + " or " + words[-1] if len(words) > 1 else words[0]


def _formats(text: str) -> tuple:
    chosen = tuple(f.strip().lower() for f in text.split(",") if f.strip())
    unknown = [f for f in chosen if f not in OUTPUT_FORMATS]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(
            f"formats are a comma-separated choice of {', '.join(OUTPUT_FORMATS)}; got {text!r}")
    return chosen


def build_parser() -> argparse.ArgumentParser:
    """The ``openchannel`` command's argument parser, with every subcommand."""
    parser = argparse.ArgumentParser(
        prog="openchannel",
        description="One-dimensional open-channel flow: run scenarios and check the solver "
                    "against exact solutions.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    run = sub.add_parser(
        "run", help="run a built-in scenario or a scenario file",
        description="Run a built-in scenario (see `openchannel list`) or a TOML scenario file, "
                    "and write NetCDF, CSV and a PNG plot into the output folder.")
    run.add_argument("scenario", metavar="SCENARIO",
                     help="a built-in scenario name or the path of a .toml scenario file")
    run.add_argument("--cells", type=_positive_int, help="number of elements")
    run.add_argument("--order", type=int, choices=(1, 2), help="spatial order of accuracy")
    run.add_argument("--cfl", type=_number, help="Courant number dt s / dx, 0 < CFL <= 1 (default: the scheme's, 0.9 for ssprk43 and hancock, 0.49 for the others)")
    run.add_argument("--limiter", help=f"slope limiter of order 2: {_choices(LIMITERS, 'adaptive')}")
    run.add_argument("--scheme", help=f"time stepping: {_choices(SCHEMES, 'ssprk43')}")
    friction = run.add_mutually_exclusive_group()
    friction.add_argument("--manning", type=_number, metavar="N", help="Manning's n (s m^-1/3) everywhere")
    friction.add_argument("--chezy", type=_number, metavar="C", help="Chezy's C (m^1/2 s^-1) everywhere")
    friction.add_argument("--darcy", type=_number, metavar="F", help="Darcy-Weisbach f everywhere")
    run.add_argument("--end", type=_number, metavar="T", help="end time in seconds")
    run.add_argument("--output-times", type=_times, metavar="T1,T2,...",
                     help="times in seconds at which to keep snapshots")
    run.add_argument("--max-steps", type=_positive_int, metavar="N",
                     help="stop the run (and say so) after N time steps "
                          "(default: the scenario's, else 5,000,000)")
    run.add_argument("--restart", type=Path, metavar="FILE",
                     help="continue a run from the state saved in its NetCDF file FILE "
                          "(a hot start; the scenario gives everything else)")
    run.add_argument("--at", type=_number, metavar="T",
                     help="with --restart: the output time of FILE to start from (default: its last)")
    run.add_argument("--steady", type=_number, metavar="TOL",
                     help="stop once the flow is steady: the largest relative change per step "
                          "at or below TOL (default: the scenario's, else run to the end)")
    run.add_argument("--limit", type=_limit, action="append", default=[], metavar="NAME=N",
                     help="raise a limit on what the scenario may ask for (repeatable): "
                          + ", ".join(f"{f.name.replace('_', '-')} (default {f.default:,})"
                                      for f in dataclasses.fields(Limits)))
    run.add_argument("--threads", type=_positive_int, metavar="N",
                     help="threads of a step, same results on any number "
                          "(default: OPENCHANNEL_THREADS, else one below 8192 elements, above "
                          "one per 2048 elements and at most 8)")
    run.add_argument("--out", type=Path, metavar="DIR",
                     help="output folder (default: out/<scenario name>)")
    run.add_argument("--formats", type=_formats, default=OUTPUT_FORMATS, metavar="LIST",
                     help="comma-separated outputs to write, from netcdf,csv,png (default: all)")
    run.add_argument("--animate", action="store_true",
                     help="also write an animation of the water surface at the output times: "
                          "MP4 with ffmpeg, else GIF with pillow (needs matplotlib and one of them)")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="no progress bar and no summary; errors still go to stderr")
    run.set_defaults(func=cmd_run)

    val = sub.add_parser(
        "validate", help="check the solver against the exact solutions",
        description="Run the cases with exact solutions (Stoker and Ritter dam breaks, lake at "
                    "rest, subcritical flow over a bump) at several resolutions and both orders, "
                    "print the L1 errors of h and u with the observed orders, and exit non-zero "
                    "when a case misses its bound.")
    val.add_argument("--cells", type=_positive_int, nargs="+", metavar="N",
                     help="resolutions for every case (default: each case's own, 100 to 800 "
                          "cells for the dam breaks, 25 to 100 for the bump)")
    val.add_argument("--quick", action="store_true",
                     help="each case at two small resolutions: a check in seconds")
    val.add_argument("--orders", type=int, nargs="+", choices=(1, 2), default=[1, 2],
                     metavar="ORDER", help="orders to check (default: 1 2)")
    val.add_argument("--case", dest="cases", action="append", metavar="NAME",
                     help="run only this case (repeatable): " + ", ".join(c.name for c in CASES))
    val.add_argument("-q", "--quiet", action="store_true", help="print only the final verdict")
    val.set_defaults(func=cmd_validate)

    chk = sub.add_parser(
        "check", help="read and check a scenario and say what it would run, without running it",
        description="Read a built-in scenario or a scenario file with every table it names, check "
                    "everything a run checks, and print what it would run: the cells and reaches, the "
                    "boundaries with their units, the times and the files it would write. Exit status 2 "
                    "for a bad scenario, with the messages of `openchannel run`.")
    chk.add_argument("scenario", metavar="SCENARIO",
                     help="a built-in scenario name or the path of a .toml scenario file")
    chk.add_argument("--limit", type=_limit, action="append", default=[], metavar="NAME=N",
                     help="raise a limit on what the scenario may ask for, as for run")
    chk.add_argument("--out", type=Path, metavar="DIR", help="the output folder a run would use")
    chk.set_defaults(func=cmd_check)

    lst = sub.add_parser("list", help="list the built-in scenarios",
                         description="List the built-in scenarios with a line on each.")
    lst.set_defaults(func=cmd_list)

    _add_ensemble_parser(sub)
    _add_calibrate_parser(sub)
    return parser


def _error(message: str) -> None:
    print(f"openchannel: error: {message}", file=sys.stderr)


# A built-in scenario by name, or a scenario file by path.
resolve_scenario = builtin.resolve


def cmd_run(args) -> int:
    """``openchannel run``: run one scenario and write its outputs; the exit status."""
    from .engine import choose_threads
    from .scenarios import runner

    try:
        limits = Limits(**dict(args.limit))
        scenario = builtin.resolve_any(args.scenario, limits)
    except ScenarioError as e:
        _error(str(e))
        return EXIT_USAGE
    if scenario.kind == "network":
        return _run_network(args, scenario)
    if scenario.structures:  # weirs and culverts cut the channel: a network of one reach
        try:
            network = _as_network(scenario.with_options(cells=args.cells, limiter=args.limiter,
                                                        friction=_friction(args)))
        except ScenarioError as e:
            _error(str(e))
            return EXIT_USAGE
        args.cells = args.limiter = args.manning = args.chezy = args.darcy = None
        return _run_network(args, network)
    try:
        scenario = scenario.with_options(cells=args.cells, order=args.order, cfl=args.cfl,
                                         end_time=args.end, output_times=args.output_times,
                                         max_steps=args.max_steps, steady=args.steady,
                                         limiter=args.limiter, scheme=args.scheme,
                                         friction=_friction(args))
        plan = runner.plan_outputs(scenario, args.out, args.formats)
        runner.check_formats(args.formats)
        if args.animate:
            runner.add_animation(plan, scenario.name)
        runner.check_writable(plan)
        if args.at is not None and args.restart is None:
            raise ScenarioError(["--at goes with --restart"])
        try:
            choose_threads(0, args.threads)  # a bad OPENCHANNEL_THREADS is refused now
        except ValueError as e:
            raise ScenarioError([str(e)]) from None
        start = None if args.restart is None else runner.restart_state(scenario, args.restart, args.at)
    except (ScenarioError, runner.MissingDependency, runner.WriteFailed) as e:
        _error(str(e))
        return EXIT_USAGE

    started = time.perf_counter()
    try:
        record = runner.simulate(scenario, progress=not args.quiet and sys.stderr.isatty(), start=start,
                                 threads=args.threads)
    except runner.RunFailed as e:
        _error(f"the run failed: {e}")
        _keep_partial(runner, e.record, plan)
        return EXIT_FAILED
    except runner.RunInterrupted as e:
        terminated = isinstance(e.cause, Terminated)
        _error("terminated" if terminated else "interrupted")
        _keep_partial(runner, e.record, plan)
        return EXIT_TERMINATED if terminated else EXIT_INTERRUPTED
    wall = time.perf_counter() - started
    record.command = _command_line(args)
    try:
        written = runner.write_outputs(record, plan)
    except runner.WriteFailed as e:
        _error(f"{e}; no file was changed")
        return EXIT_FAILED
    if not args.quiet:
        print(runner.summary(scenario, record, wall, written))
    return 0


def _friction(args):
    """(law, value) of the friction options given, or None."""
    return next(((law, getattr(args, law)) for law in ("manning", "chezy", "darcy")
                 if getattr(args, law) is not None), None)


#: ``openchannel run`` options that a network scenario does not take.
_CHANNEL_ONLY = ("cells", "limiter", "manning", "chezy", "darcy")


def _run_network(args, network) -> int:
    """``openchannel run`` of a network scenario: NetCDF and a figure per reach."""
    from .model.simulation import SimulationError
    from .scenarios import runner
    from .scenarios.network import network_plan, network_restart_state, network_summary, run_network

    given = [f"--{k}" for k in _CHANNEL_ONLY if getattr(args, k, None) is not None]
    given += ["--animate"] if getattr(args, "animate", False) else []
    if given:
        _error(f"{', '.join(given)} {'is' if len(given) == 1 else 'are'} not for a network scenario")
        return EXIT_USAGE
    formats = list(args.formats)
    try:
        network = network.with_options(order=args.order, cfl=args.cfl, end_time=args.end,
                                       output_times=args.output_times, scheme=args.scheme,
                                       max_steps=args.max_steps, steady=args.steady)
        network.build()
        runner.check_formats(formats)
        runner.check_writable(network_plan(network, args.out, formats))
        if args.at is not None and args.restart is None:
            raise ScenarioError(["--at goes with --restart"])
        start = None if args.restart is None else network_restart_state(network, args.restart, args.at)
    except (ScenarioError, runner.MissingDependency, runner.WriteFailed) as e:
        _error(str(e))
        return EXIT_USAGE
    try:
        started = time.perf_counter()
        result, files = run_network(network, args.out, formats, _command_line(args), start=start,
                                    threads=args.threads)
    except ScenarioError as e:
        _error(str(e))
        return EXIT_USAGE
    except SimulationError as e:
        _error(f"the run failed: {e}")
        return EXIT_FAILED
    except KeyboardInterrupt as e:
        terminated = isinstance(e, Terminated)
        _error("terminated" if terminated else "interrupted")
        return EXIT_TERMINATED if terminated else EXIT_INTERRUPTED
    except runner.WriteFailed as e:
        _error(f"{e}; no file was changed")
        return EXIT_FAILED
    if not args.quiet:
        print(network_summary(network, result, time.perf_counter() - started, files))
    return 0


def cmd_check(args) -> int:
    """``openchannel check``: read and check a scenario, print what it would run; the exit status."""
    from .scenarios import runner
    from .scenarios.check import describe

    try:
        scenario = builtin.resolve_any(args.scenario, Limits(**dict(args.limit)))
        if scenario.kind == "network" or scenario.structures:
            network = scenario if scenario.kind == "network" else _as_network(scenario)
            network.build(threads=1)  # a check: nothing runs
            files = [Path(args.out or Path("out") / network.name) / f"{network.name}{suffix}"
                     for suffix in _network_formats().values()]
        else:
            runner.build(scenario, threads=1)  # a check: nothing runs
            files = list(runner.plan_outputs(scenario, args.out, OUTPUT_FORMATS).files.values())
    except ScenarioError as e:
        _error(str(e))
        return EXIT_USAGE
    print(describe(scenario, files))
    return 0


def _as_network(scenario):
    from .scenarios.network import as_network

    return as_network(scenario)


def _network_formats() -> dict:
    from .scenarios.network import NETWORK_FORMATS

    return NETWORK_FORMATS


def _command_line(args) -> str:
    return " ".join(["openchannel", *getattr(args, "argv", [])])


def _keep_partial(runner, record, plan) -> None:
    """Writes the snapshots completed before a failure or an interruption
    under names that say so (``name.partial.nc``), and says where they are.
    Files of earlier, complete runs are left as they are."""
    if record is None:
        _error("no snapshot was complete; nothing was written")
        return
    try:
        written = runner.write_outputs(record, runner.partial_plan(plan))
    except runner.WriteFailed as e:
        _error(f"cannot write the completed snapshots: {e}")
        return
    except KeyboardInterrupt:
        _error("interrupted again while writing the completed snapshots; nothing was written")
        return
    _error(f"the {len(record.times)} snapshot(s) completed up to t = {record.times[-1]:g} s "
           "are in:\n" + "\n".join(f"  {p}" for p in written))


def cmd_validate(args) -> int:
    """``openchannel validate``: run the validation cases and judge them; the exit status."""
    from . import validate

    try:
        cases = [validate.case_named(n) for n in args.cases] if args.cases else list(validate.CASES)
    except KeyError as e:
        _error(e.args[0])
        return EXIT_USAGE
    if args.cells is not None and len(set(args.cells)) < 2:
        _error("validate needs at least two different resolutions to measure an order")
        return EXIT_USAGE
    if args.cells is not None and args.quick:
        _error("give --cells or --quick, not both")
        return EXIT_USAGE

    def on_row(case, row):
        if not args.quiet:
            print(validate.format_row(case, row), flush=True)

    if not args.quiet:
        print(validate.format_header(), flush=True)
    results, failed_runs = [], []
    from .scenarios.runner import RunFailed

    for case in cases:
        try:
            results.append(validate.run_case(case, args.cells, args.orders, quick=args.quick,
                                             on_row=on_row))
        except RunFailed as e:
            failed_runs.append(f"{case.name}: the run failed: {e}")
    failed = [r.case.name for r in results if not r.ok]
    for message in failed_runs:
        _error(message)
    if failed or failed_runs:
        names = failed + [m.split(":")[0] for m in failed_runs]
        print(f"validation FAILED: {', '.join(names)}")
        return EXIT_FAILED
    print(f"validation passed: {len(results)} case(s), orders {', '.join(map(str, args.orders))}")
    return 0


def cmd_list(args) -> int:
    """``openchannel list``: print the built-in scenarios; the exit status."""
    for name in builtin.names():
        s = builtin.builtin(name)
        exact = " [exact solution]" if s.analytic is not None else ""
        print(f"{name:<18} {s.description}{exact}")
    from .scenarios.network import BUILTIN_NETWORKS, builtin_network

    for name in BUILTIN_NETWORKS:
        print(f"{name:<18} {builtin_network(name).description} [network]")
    return 0


# ---------------------------------------------------------------- ensemble


def _add_ensemble_parser(sub) -> None:
    from .ensemble import PARAMETERS, RETRIES

    p = sub.add_parser(
        "ensemble", help="run a scenario many times with varied parameters, on Dask",
        description="Run every combination of the --vary values of a built-in scenario or a "
                    "scenario file, each member alone on a worker of a Dask cluster (by default "
                    "a local one), and write the peaks, final states and diagnostics of all "
                    "members to one NetCDF file. Parameters: "
                    + ", ".join(PARAMETERS) + ". Exit status 1 when a member failed (the file "
                    "still holds the others); on Ctrl-C or SIGTERM the finished members are "
                    "written to FILE's .partial.nc and the exit status is 130.")
    p.add_argument("scenario", metavar="SCENARIO",
                   help="a built-in scenario name or the path of a .toml scenario file")
    p.add_argument("--vary", type=_vary, action="append", required=True, metavar="KEY=VALUES",
                   help="a parameter and its values, V1,V2,... or LO:HI:COUNT (repeatable; "
                        "the members are every combination)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=_positive_int, metavar="N",
                   help="worker processes of the local cluster (default: one per CPU)")
    p.add_argument("--cells", type=_positive_int, help="number of elements")
    p.add_argument("--end", type=_number, metavar="T", help="end time in seconds")
    p.add_argument("--member-timeout", type=_seconds, metavar="SECONDS",
                   help="a member that runs longer than this (wall-clock time) is stopped "
                        "and fails (default: no limit)")
    p.add_argument("--retries", type=_count, default=RETRIES, metavar="N",
                   help="times a member whose worker is lost is sent to the cluster again "
                        f"before it fails (default: {RETRIES})")
    p.add_argument("--out", type=Path, metavar="FILE",
                   help="NetCDF file to write (default: out/<scenario>/<scenario>-ensemble.nc)")
    p.add_argument("--limit", type=_limit, action="append", default=[], metavar="NAME=N",
                   help=f"raise a limit (repeatable): members (default {Limits().members:,}), or one "
                        "of the limits of `openchannel run` on the scenario")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary; errors still go to stderr")
    p.set_defaults(func=cmd_ensemble)


def _vary(text: str):
    from .ensemble import parse_vary

    try:
        return parse_vary(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _seconds(text: str) -> float:
    value = _number(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {text!r}")
    return value


@contextlib.contextmanager
def _sigterm_as_interrupt():
    """SIGTERM raises KeyboardInterrupt in the block, as Ctrl-C does."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def cmd_ensemble(args) -> int:
    """``openchannel ensemble``: run the members on a Dask cluster and write their file; the exit status."""
    import importlib.util

    from .scenarios import runner
    from .ensemble import (ClusterError, EnsembleInterrupted, check, failures, product,
                           run_ensemble, size, summary, write_netcdf)

    if args.scheduler is not None and args.workers is not None:
        _error("--workers sets the size of the local cluster; it cannot be used with --scheduler")
        return EXIT_USAGE
    keys = [k for k, _ in args.vary]
    repeated = sorted({k for k in keys if keys.count(k) > 1})
    if repeated:
        _error(f"--vary given more than once for {', '.join(repeated)}")
        return EXIT_USAGE
    try:
        if importlib.util.find_spec("distributed") is None:
            raise runner.MissingDependency(
                f"ensembles need dask.distributed: {runner.install_command('ensemble')}")
        runner.check_formats(("netcdf",))
        limits = Limits(**dict(args.limit))
        too_many = limits.exceeded("members", size(dict(args.vary)))
        if too_many:
            raise ScenarioError([f"--vary: {too_many}"])
        scenario = builtin.resolve_any(args.scenario, limits)
        if args.cells is not None and scenario.kind == "network":
            raise ScenarioError(["--cells is not for a network scenario"])
        cells = {} if args.cells is None else {"cells": args.cells}
        scenario = scenario.with_options(end_time=args.end, **cells)
        members = check(scenario, product(dict(args.vary)))
        out = args.out or Path("out") / scenario.name / f"{scenario.name}-ensemble.nc"
        if out.is_dir():
            raise ScenarioError([f"output file {out} is a folder"])
        runner.check_writable(runner.OutputPlan(out.parent, {"netcdf": out}))
    except (ScenarioError, runner.MissingDependency, runner.WriteFailed) as e:
        _error(str(e))
        return EXIT_USAGE
    progress = not args.quiet and sys.stderr.isatty()
    with _sigterm_as_interrupt():
        try:
            ds = run_ensemble(scenario, members, args.scheduler, workers=args.workers,
                              member_timeout=args.member_timeout, retries=args.retries,
                              progress=progress)
        except ClusterError as e:
            _error(str(e))
            return EXIT_FAILED
        except EnsembleInterrupted as e:
            _error("interrupted")
            _keep_finished_members(e.dataset, out)
            return EXIT_INTERRUPTED
        try:
            write_netcdf(ds, out)
        except (OSError, RuntimeError) as e:  # RuntimeError: a NetCDF library error
            _error(f"cannot write {out}: {e}")
            return EXIT_FAILED
        except KeyboardInterrupt:
            _error(f"interrupted while writing {out}; nothing was written")
            return EXIT_INTERRUPTED
    if not args.quiet:
        print(summary(ds))
        print(f"  file written\n    {out}")
    elif ds.attrs["failed"]:
        for member, params, error in failures(ds):
            text = ", ".join(f"{k}={v}" for k, v in params.items())
            _error(f"member {member} ({text}) failed: {error}")
    return EXIT_FAILED if ds.attrs["failed"] else 0


def _keep_finished_members(ds, out: Path) -> None:
    """Writes the members finished before an interruption beside ``out``,
    under a name that says so (``name.partial.nc``), and says where."""
    from .ensemble import write_netcdf

    if ds is None:
        _error("no member had finished; nothing was written")
        return
    path = out.with_name(out.stem + ".partial" + out.suffix)
    try:
        write_netcdf(ds, path)
    except (OSError, KeyboardInterrupt) as e:
        _error(f"cannot write the finished members: {e}")
        return
    _error(f"the {ds.attrs['members']} finished member(s) are in:\n  {path}")
# ---------------------------------------------------------------- calibrate


def _add_calibrate_parser(sub) -> None:
    from .ensemble import RETRIES

    p = sub.add_parser(
        "calibrate", help="fit parameters of a scenario to observed series at its gauges",
        description="Fit parameters of a built-in scenario or a scenario file to observed stage, depth, "
                    "velocity or discharge series at its gauges: a Latin hypercube sample and a bounded "
                    "least-squares search (or the search alone, --method local), each member a run on a "
                    "Dask cluster (by default a local one). Writes the members (NetCDF), a plot of observed "
                    "against simulated series and the calibrated scenario file into the output folder. "
                    "Parameters: any ensemble parameter, and manning@START:END for Manning's n over "
                    "START <= x < END m. On Ctrl-C or SIGTERM the members evaluated so far are written "
                    "to NAME.calibration.partial.nc and the exit status is 130.")
    p.add_argument("scenario", metavar="SCENARIO",
                   help="a built-in scenario name or the path of a .toml scenario file")
    p.add_argument("--observed", action="append", required=True, metavar="FILE",
                   help="observed series: a CSV with a gauge column, GAUGE=FILE for a CSV of one gauge, "
                        "or a NetCDF file (repeatable)")
    p.add_argument("--fit", type=_fit, action="append", required=True, metavar="NAME=LO:HI[:log]",
                   help="a parameter and its bounds, optionally searched on a log scale (repeatable)")
    p.add_argument("--metric", choices=("nse", "kge", "rmse"), default="nse",
                   help="the objective: the weighted sum of 1 - NSE, of (1 - KGE)^2 or of RMSE^2 "
                        "(default: nse)")
    p.add_argument("--weight", type=_weight, action="append", default=[], metavar="KEY=W",
                   help="weight of a series in the objective, KEY a gauge, a variable or GAUGE:VARIABLE "
                        "(repeatable; default 1)")
    p.add_argument("--max-runs", type=_positive_int, default=60, metavar="N",
                   help="at most this many model runs (default: 60)")
    p.add_argument("--method", choices=("global", "local"), default="global",
                   help="global: a Latin hypercube sample, then least squares from its best members; "
                        "local: least squares from the centre of the bounds (default: global)")
    p.add_argument("--samples", type=_positive_int, metavar="N",
                   help="members of the Latin hypercube (default: a third of --max-runs, at least 4 per "
                        "parameter)")
    p.add_argument("--starts", type=_positive_int, default=1, metavar="N",
                   help="least-squares searches, each from another start (default: 1)")
    p.add_argument("--seed", type=_count, default=0, metavar="N",
                   help="seed of the sample: the same seed gives the same calibration (default: 0)")
    p.add_argument("--restart", type=Path, metavar="FILE",
                   help="start every member from the state saved in this NetCDF file of a run (a hot start)")
    p.add_argument("--at", type=_number, metavar="T",
                   help="with --restart: the output time of FILE to start from (default: its last)")
    p.add_argument("--cells", type=_positive_int, help="number of elements")
    p.add_argument("--end", type=_number, metavar="T", help="end time in seconds")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=_positive_int, metavar="N",
                   help="worker processes of the local cluster (default: one per CPU)")
    p.add_argument("--member-timeout", type=_seconds, metavar="SECONDS",
                   help="a member that runs longer than this (wall-clock time) is stopped and fails")
    p.add_argument("--retries", type=_count, default=RETRIES, metavar="N",
                   help=f"times a member whose worker is lost is sent again (default: {RETRIES})")
    p.add_argument("--out", type=Path, metavar="FOLDER",
                   help="output folder (default: out/<scenario>/calibration)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(func=cmd_calibrate)


def _fit(text: str):
    from .calibration.search import parse_fit

    try:
        return parse_fit(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _weight(text: str):
    key, sep, value = text.rpartition("=")
    try:
        weight = float(value)
    except ValueError:
        weight = -1.0
    if not sep or not key or not 0.0 <= weight < float("inf"):
        raise argparse.ArgumentTypeError(f"expected KEY=W with W a number >= 0, got {text!r}")
    return key, weight


def _observed(items) -> list:
    """FILE and GAUGE=FILE as read_observed takes them."""
    out = []
    for item in items:
        gauge, sep, path = item.partition("=")
        out.append((gauge, path) if sep and gauge and "/" not in gauge and not Path(item).exists() else item)
    return out


def cmd_calibrate(args) -> int:
    """``openchannel calibrate``: fit, then write the members, the plot and the calibrated scenario."""
    import importlib.util

    from .scenarios import runner

    if args.scheduler is not None and args.workers is not None:
        _error("--workers sets the size of the local cluster; it cannot be used with --scheduler")
        return EXIT_USAGE
    if args.at is not None and args.restart is None:
        _error("--at goes with --restart")
        return EXIT_USAGE
    missing = [m for m in ("distributed", "scipy", "xarray", "netCDF4", "tomli_w") if importlib.util.find_spec(m) is None]
    if missing:
        _error(f"calibrate needs {', '.join(missing)}: pip install 'openchannel[calibrate]'")
        return EXIT_USAGE
    from .calibration import CalibrationInterrupted, ObservedError, calibrate
    from .ensemble import ClusterError

    try:
        from .scenarios.network import resolve_network

        network = resolve_network(args.scenario)
        if network is not None and args.cells is not None:
            raise ScenarioError(["--cells is not for a network scenario"])
        scenario = network.with_options(end_time=args.end) if network is not None else \
            resolve_scenario(args.scenario).with_options(cells=args.cells, end_time=args.end)
        out = args.out or Path("out") / scenario.name / "calibration"
        if out.exists() and not out.is_dir():
            raise ScenarioError([f"output folder {out} exists and is not a folder"])
        runner.check_writable(runner.OutputPlan(out, {}))
    except (ScenarioError, runner.WriteFailed) as e:
        _error(str(e))
        return EXIT_USAGE
    progress = not args.quiet and sys.stderr.isatty()
    with _sigterm_as_interrupt():
        try:
            result = calibrate(scenario, _observed(args.observed), {f.name: f for f in args.fit},
                               metric=args.metric, max_runs=args.max_runs, seed=args.seed, method=args.method,
                               samples=args.samples, starts=args.starts, weights=dict(args.weight),
                               client=args.scheduler, workers=args.workers, member_timeout=args.member_timeout,
                               retries=args.retries, restart=args.restart, at=args.at, progress=progress)
        except (ScenarioError, ObservedError, ValueError, runner.MissingDependency) as e:
            _error(str(e))
            return EXIT_USAGE
        except ClusterError as e:
            _error(str(e))
            return EXIT_FAILED
        except CalibrationInterrupted as e:
            _error("interrupted")
            if e.result is None:
                _error("no member had finished; nothing was written")
            else:
                path = out / f"{scenario.name}.calibration.partial.nc"
                from .ensemble import write_netcdf

                write_netcdf(e.result.members, path)
                _error(f"the {e.result.members.sizes['member']} evaluated member(s) are in:\n  {path}")
            return EXIT_INTERRUPTED
        try:
            files = result.write(out)
        except (OSError, RuntimeError, ValueError) as e:
            _error(f"cannot write into {out}: {e}")
            return EXIT_FAILED
    if not args.quiet:
        print(result.summary())
        print("  files written")
        print("\n".join(f"    {p}" for p in files))
    return 0


def _terminate(signum, frame):
    raise Terminated()


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: parse ``argv`` (default: the process's arguments), run
    the subcommand and return its exit status. Ctrl-C and SIGTERM stop any
    subcommand with 130 or 143 and a one-line message, and a closed output
    pipe (``openchannel list | head -1``) ends it quietly with 141."""
    argv = list(sys.argv[1:] if argv is None else argv)
    previous = None
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None) and _main_thread():
        previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        args.argv = argv
        code = args.func(args)
        sys.stdout.flush()
        return code
    except KeyboardInterrupt as e:
        terminated = isinstance(e, Terminated)
        _error("terminated" if terminated else "interrupted")
        return EXIT_TERMINATED if terminated else EXIT_INTERRUPTED
    except BrokenPipeError:
        # Whoever read the output is gone: say nothing more, and keep the
        # interpreter's own final flush from failing too.
        with _suppress_os_errors():
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def _suppress_os_errors():
    return contextlib.suppress(OSError, ValueError, AttributeError)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
