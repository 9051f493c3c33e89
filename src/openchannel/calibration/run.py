"""A calibration from the scenario and the observations to the result."""

from __future__ import annotations

import contextlib
import dataclasses
import math
import re
from numbers import Integral, Real
from typing import List, Mapping, Optional, Sequence, Union

import numpy as np

from ..ensemble.cluster import RETRIES, _connect, run_members
from ..ensemble.parameters import apply, check
from ..scenarios.scenario import Scenario, ScenarioError
from .metrics import OBJECTIVES
from .observed import Sampler, Series, read_observed
from .result import CalibrationResult, build_result
from .search import DIFF_STEP, Budget, Evaluator, Fit, jacobian, search

__all__ = ["CalibrationInterrupted", "METHODS", "calibrate"]

#: The searches: a Latin hypercube sample polished by least squares, or
#: least squares alone from the centre of the bounds (and more starts).
METHODS = ("global", "local")
#: The default budget of model runs.
MAX_RUNS = 60


class CalibrationInterrupted(KeyboardInterrupt):
    """Ctrl-C during a calibration; ``result`` is the `CalibrationResult`
    of the members evaluated so far (None when none had finished)."""

    def __init__(self, result: Optional[CalibrationResult]):
        super().__init__()
        self.result = result


def _fits(fit) -> List[Fit]:
    if isinstance(fit, Mapping):
        out = []
        for name, bounds in fit.items():
            if isinstance(bounds, Fit):
                out.append(bounds)
                continue
            if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence) or len(bounds) not in (2, 3):
                raise ValueError(f"{name}: give the bounds as (low, high) or (low, high, 'log'), got {bounds!r}")
            scale = bounds[2] if len(bounds) == 3 else "linear"
            if scale not in ("log", "linear"):
                raise ValueError(f"{name}: the scale is 'log' or 'linear', got {scale!r}")
            out.append(Fit(name, bounds[0], bounds[1], scale == "log"))
        fits = out
    else:
        fits = list(fit)
    if not fits:
        raise ValueError("give at least one parameter to fit")
    return fits


def _count(name: str, value, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, Integral) or value < minimum:
        raise ValueError(f"{name} must be a whole number >= {minimum}, got {value!r}")
    return int(value)


def _resolve(scenario) -> Scenario:
    if isinstance(scenario, str):
        from ..scenarios.builtin import resolve
        from ..scenarios.network import resolve_network

        return resolve_network(scenario) or resolve(scenario)
    return scenario


def _stations(scenario) -> tuple:
    from ..outputs.cf import BOUNDARY_STATIONS

    given = scenario.gauges or ()
    return tuple(g[0] for g in given) + BOUNDARY_STATIONS


def _prepared(scenario, series: List[Series], objective: str, t0: float):
    """The scenario with gauges recorded, the series inside the run (and
    lines saying what was left out); ScenarioError for a gauge that the
    scenario does not have or a series the objective cannot use."""
    stations = _stations(scenario)
    unknown = sorted({s.gauge for s in series if s.gauge not in stations})
    if unknown:
        raise ScenarioError([f"observed gauge {', '.join(map(repr, unknown))} is not a station of the "
                             f"scenario; its stations are {', '.join(stations)} (add a [[gauge]] table)"],
                            scenario.name)
    if scenario.gauges is None:
        scenario = dataclasses.replace(scenario, gauges=())
    notes, kept, problems = [], [], []
    for s in series:
        inside = (s.times >= t0) & (s.times <= scenario.end_time)
        if not np.all(inside):
            notes.append(f"{s.key}: {int(np.sum(~inside))} observations outside the run "
                         f"[{t0:g}, {scenario.end_time:g}] s left out")
            s = dataclasses.replace(s, times=s.times[inside], values=s.values[inside])
        if s.missing:
            notes.append(f"{s.key}: {s.missing} missing values left out")
        if s.times.size < 2:
            problems.append(f"{s.key}: {s.times.size} observations within the run; a series needs two or more")
        elif objective in ("nse", "kge") and np.ptp(s.values) == 0.0:
            problems.append(f"{s.key}: the observed values are all {s.values[0]:g}; "
                            f"{objective.upper()} is undefined for a constant series (use --metric rmse)")
        elif objective == "kge" and np.mean(s.values) == 0.0:
            problems.append(f"{s.key}: the observed mean is 0; KGE is undefined (use --metric nse)")
        kept.append(s)
    if problems:
        raise ScenarioError(problems, scenario.name)
    return scenario, kept, notes


def _weights(series: List[Series], weights) -> List[float]:
    """Each series' weight: ``weights`` maps ``gauge:variable``, ``gauge``
    or ``variable`` to a weight (the most specific applies), 1 otherwise."""
    weights = dict(weights or {})
    used, out = set(), []
    for s in series:
        w = 1.0
        for key in (s.variable, s.gauge, s.key):
            if key in weights:
                w, _ = weights[key], used.add(key)
        if isinstance(w, bool) or not isinstance(w, Real) or not (0.0 <= w < math.inf):
            raise ValueError(f"the weight of {s.key} must be a number >= 0, got {w!r}")
        out.append(float(w))
    unused = [k for k in weights if k not in used]
    if unused:
        raise ValueError(f"weights for {', '.join(map(repr, unused))} match no observed series; "
                         f"the series are {', '.join(s.key for s in series)}")
    if not sum(out) > 0.0:
        raise ValueError("the weights are all 0")
    return out


def _check_fits(scenario, fits: List[Fit]) -> List[Fit]:
    """The fits under their canonical names; ScenarioError for a name that
    is unknown, does not apply, or a bound the scenario refuses."""
    try:
        members = check(scenario, [{f.name: f.lower for f in fits}, {f.name: f.upper for f in fits}])
    except ScenarioError as e:  # named as the fitted parameters, not as ensemble members
        problems = dict.fromkeys(re.sub(r"^member \d+: ", "fit: ", p) for p in e.problems)
        raise ScenarioError(list(problems), e.source) from None
    names = list(members[0])
    if len(set(names)) != len(names):
        raise ScenarioError(["a parameter is fitted twice"], scenario.name)
    from ..scenarios.network import build_model

    problems = []
    for m in members:
        try:
            build_model(apply(scenario, m), threads=1)
        except ScenarioError as e:
            problems.extend(f"bounds: {p}" for p in e.problems)
    if problems:
        raise ScenarioError(problems, scenario.name)
    return [dataclasses.replace(f, name=n) for f, n in zip(fits, names)]


def calibrate(scenario: Union[Scenario, str], observed, fit, *, metric: str = "nse",
              max_runs: int = MAX_RUNS, seed: int = 0, method: str = "global",
              samples: Optional[int] = None, starts: int = 1, weights: Optional[Mapping] = None,
              client=None, workers: Optional[int] = None, member_timeout: Optional[float] = None,
              retries: int = RETRIES, restart=None, at: Optional[float] = None,
              progress: bool = False) -> CalibrationResult:
    """Fit parameters of ``scenario`` to observed series; a `CalibrationResult`.

    ``scenario`` is a `Scenario`, a built-in's name or a scenario file.
    ``observed`` is an observed file, a list of them, or a mapping gauge ->
    file (see `openchannel.calibration.observed`). ``fit`` maps parameter
    names (any ensemble parameter, see ``openchannel.ensemble.PARAMETERS``;
    ``manning@START:END`` for a friction zone) to bounds ``(low, high)``,
    or ``(low, high, "log")`` for a log scale.

    ``metric`` is the objective: "nse" (minimises the weighted sum of 1 -
    NSE), "kge" (of (1 - KGE)^2) or "rmse" (of RMSE^2); ``weights`` maps
    ``gauge:variable``, ``gauge`` or ``variable`` to a weight (default 1).
    ``method`` "global" runs a Latin hypercube of ``samples`` members
    (default: a third of the budget, at least 4 per parameter) and then a
    least-squares search from the best ``starts`` of them; "local" runs the
    least-squares search from the centre of the bounds (and ``starts`` - 1
    more points of a Latin hypercube). At most ``max_runs`` members run;
    ``seed`` fixes the sample, so a calibration is repeated exactly.

    The members run on a Dask cluster as an ensemble's do (``client``,
    ``workers``, ``member_timeout``, ``retries``: see `run_ensemble`); a
    member whose worker dies is sent again. ``restart``, a run's NetCDF
    file, starts every member from its state at output time ``at``
    (default: the last), a common spin-up.

    Ctrl-C raises `CalibrationInterrupted`, whose ``result`` holds the
    members evaluated so far.
    """
    from ..scenarios.runner import restart_state

    if metric not in OBJECTIVES:
        raise ValueError(f"unknown metric {metric!r}; the objectives are {', '.join(OBJECTIVES)}")
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; the methods are {', '.join(METHODS)}")
    max_runs = _count("max_runs", max_runs, 1)
    starts = _count("starts", starts, 1)
    seed = _count("seed", seed, 0)
    fits = _fits(fit)
    scenario = _resolve(scenario)
    fits = _check_fits(scenario, fits)
    if samples is None:
        samples = max(4 * len(fits), max_runs // 3)
    samples = _count("samples", samples, 1)
    start = None if restart is None else restart_state(scenario, restart, at)
    t0 = 0.0 if start is None else float(start[0])
    series = read_observed(observed, scenario.start)
    scenario, series, notes = _prepared(scenario, series, metric, t0)
    w = _weights(series, weights)
    sampler = Sampler(tuple((s.gauge, s.variable, s.times) for s in series))
    options = {"record": sampler, **({} if start is None else {"start": start})}

    evaluator = None
    found: dict = {}
    with contextlib.ExitStack() as stack:
        try:
            connected = _connect(stack, client, workers)

            def run(members):
                return run_members(scenario, members, connected, member_timeout=member_timeout,
                                   retries=retries, progress=progress, options=options)

            evaluator = Evaluator(fits, series, w, metric, run, max_runs)
            try:
                found = search(evaluator, method, samples=min(samples, max_runs), starts=starts, seed=seed)
                found = _curvature(evaluator, found)
            except Budget:
                pass
        except KeyboardInterrupt:
            raise CalibrationInterrupted(_partial(scenario, series, w, metric, fits, evaluator,
                                                  method, seed, max_runs, notes)) from None
    if evaluator.best() is None:
        errors = sorted({e.error for e in evaluator.evaluations})
        raise ScenarioError([f"no member ran: {'; '.join(errors)}"], scenario.name)
    return build_result(scenario, series, w, metric, fits, evaluator, found.get("jac"),
                        method=method, seed=seed, max_runs=max_runs, notes=notes)


def _curvature(evaluator: Evaluator, found: dict) -> dict:
    """The search's last Jacobian when it was made at (or next to) the best
    member, else one made there if the budget allows, else nothing."""
    best = evaluator.best()
    if best is None:
        return {}
    at = np.array(best.unit)
    if found.get("at") is not None and np.max(np.abs(found["at"] - at)) <= 10 * DIFF_STEP:
        return found
    if evaluator.remaining >= len(evaluator.fits):
        return {"jac": jacobian(evaluator, at, "curvature"), "at": at}
    return {}


def _partial(scenario, series, w, metric, fits, evaluator, method, seed, max_runs, notes):
    if evaluator is None or evaluator.best() is None:
        return None
    return build_result(scenario, series, w, metric, fits, evaluator, None, method=method, seed=seed,
                        max_runs=max_runs, notes=notes + ["interrupted: the members evaluated so far"])
