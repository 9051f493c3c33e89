"""The parameters being fitted, the evaluation of members on the cluster,
and the searches: a Latin hypercube sample and a bounded least-squares
search (scipy.optimize.least_squares) from one or several starts.

Every search works in the unit cube: a parameter with bounds [lo, hi] is
lo + u (hi - lo), or lo (hi / lo)^u on a log scale, for u in [0, 1]. The
residuals are those of the objective (`metrics.residuals`); a least-squares
step's Jacobian is made of one forward difference per parameter, the
members of one Jacobian evaluated together on the cluster.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from .metrics import residuals

__all__ = ["Budget", "Evaluation", "Evaluator", "Fit", "jacobian", "least_squares", "parse_fit", "search"]

#: The step of the forward differences, in the unit cube.
DIFF_STEP = 1e-3
#: The residuals that stand for a member that failed: large, finite and the
#: same for every failure, so that a search steps away from it.
FAILED_RESIDUAL = 1e3


@dataclass(frozen=True)
class Fit:
    """A parameter to fit: its ``name`` (one of the ensemble's parameters),
    its bounds and whether it is searched on a log scale."""

    name: str
    lower: float
    upper: float
    log: bool = False

    def __post_init__(self):
        lo, hi = self.lower, self.upper
        if not (isinstance(lo, (int, float)) and isinstance(hi, (int, float))
                and math.isfinite(lo) and math.isfinite(hi)) or isinstance(lo, bool) or isinstance(hi, bool):
            raise ValueError(f"{self.name}: the bounds must be finite numbers, got {lo!r} and {hi!r}")
        if not lo < hi:
            raise ValueError(f"{self.name}: the lower bound {lo:g} must be below the upper bound {hi:g}")
        if self.log and not lo > 0.0:
            raise ValueError(f"{self.name}: a log scale needs a positive lower bound, got {lo:g}")

    def value(self, u: float) -> float:
        """The parameter's value at ``u`` in [0, 1]."""
        u = min(max(float(u), 0.0), 1.0)
        if self.log:
            return float(self.lower * (self.upper / self.lower) ** u)
        return float(self.lower + u * (self.upper - self.lower))

    def unit(self, value: float) -> float:
        """The inverse of `value`."""
        if self.log:
            return math.log(value / self.lower) / math.log(self.upper / self.lower)
        return (value - self.lower) / (self.upper - self.lower)

    def scale(self, value: float) -> float:
        """d value / d u at ``value``: the factor from the unit cube's spread
        to the parameter's."""
        return value * math.log(self.upper / self.lower) if self.log else self.upper - self.lower


_FIT = re.compile(r"^\s*([^=\s]+)\s*=\s*([^:]+):([^:]+?)(?::(log|linear))?\s*$")


def parse_fit(text: str) -> Fit:
    """A `Fit` from ``NAME=LO:HI`` or ``NAME=LO:HI:log``."""
    m = _FIT.match(text)
    if m is None:
        raise ValueError(f"--fit {text!r}: expected NAME=LO:HI or NAME=LO:HI:log, e.g. manning=0.02:0.06")
    name, lo, hi, scale = m.groups()
    try:
        lo_value, hi_value = float(lo), float(hi)
    except ValueError:
        raise ValueError(f"--fit {text!r}: the bounds {lo!r} and {hi!r} must be numbers") from None
    return Fit(name, lo_value, hi_value, scale == "log")


class Budget(Exception):
    """The budget of runs is spent."""


@dataclass
class Evaluation:
    """One evaluated member: its parameters, the search ``phase`` that asked
    for it, its outcome (``status``, ``error``, ``attempts``), the simulated
    values at the observation times (one array per series; None when the
    member failed), its residuals and objective."""

    params: Dict[str, float]
    unit: Tuple[float, ...]
    phase: str
    status: str
    error: str
    attempts: int
    simulated: Optional[List[np.ndarray]]
    residuals: np.ndarray
    objective: float


class Evaluator:
    """Runs members and keeps every evaluation, in the order asked.

    ``run(members)`` runs a list of parameter mappings and returns their
    outcomes (the cluster's `run_members` with the gauge sampler); the
    residuals of a member come from ``series`` (the observed `Series`),
    ``weights`` and the ``objective``. At most ``max_runs`` members run;
    a member asked for again is taken from what was evaluated."""

    def __init__(self, fits: Sequence[Fit], series, weights: Sequence[float], objective: str,
                 run: Callable[[List[dict]], List[dict]], max_runs: int):
        self.fits = tuple(fits)
        self.series = list(series)
        self.weights = np.asarray(weights, dtype=float)
        self.objective = objective
        self._run = run
        self.max_runs = max_runs
        self.evaluations: List[Evaluation] = []
        self._known: Dict[Tuple[float, ...], Evaluation] = {}
        size = sum(residuals(objective, s.values, s.values).size for s in self.series)
        self._failed = np.full(size, FAILED_RESIDUAL / math.sqrt(size))

    @property
    def remaining(self) -> int:
        """Members that may still run."""
        return self.max_runs - len(self.evaluations)

    def params(self, u: Sequence[float]) -> Dict[str, float]:
        """The parameter values at ``u`` in the unit cube."""
        return {f.name: f.value(x) for f, x in zip(self.fits, u)}

    def _residuals(self, simulated) -> np.ndarray:
        parts = [residuals(self.objective, sim, s.values, w)
                 for sim, s, w in zip(simulated, self.series, self.weights)]
        r = np.concatenate(parts) / math.sqrt(float(np.sum(self.weights)))
        return r if np.all(np.isfinite(r)) else self._failed

    def evaluate(self, units: Sequence[Sequence[float]], phase: str) -> List[Evaluation]:
        """The evaluations of the points ``units`` of the unit cube; the new
        ones run together. Budget when not all of them can run (those that
        fit in the budget run first and are kept)."""
        keys = [tuple(float(min(max(x, 0.0), 1.0)) for x in u) for u in units]
        new = list(dict.fromkeys(k for k in keys if k not in self._known))
        short = len(new) > self.remaining
        new = new[: max(self.remaining, 0)]
        if new:
            members = [self.params(k) for k in new]
            try:
                outcomes = self._run(members)
            except KeyboardInterrupt as e:  # the members that finished are kept
                self._record(new, members, getattr(e, "outcomes", None) or [], phase)
                raise
            self._record(new, members, outcomes, phase)
        if short:
            raise Budget()
        return [self._known[k] for k in keys]

    def _record(self, keys, members, outcomes, phase) -> None:
        for key, params, outcome in zip(keys, members, outcomes):
            if outcome is None:  # not finished (interrupted)
                continue
            ok = outcome.get("status") == "ok"
            simulated = [np.asarray(v, dtype=float) for v in outcome["record"]] if ok else None
            r = self._residuals(simulated) if ok else self._failed
            e = Evaluation(params, key, phase, "ok" if ok else "failed", outcome.get("error", ""),
                           int(outcome.get("attempts", 1)), simulated, r,
                           float(np.sum(r * r)) if r is not self._failed else math.inf)
            self.evaluations.append(e)
            self._known[key] = e

    def best(self) -> Optional[Evaluation]:
        """The member of the lowest objective that ran, or None."""
        done = [e for e in self.evaluations if e.status == "ok"]
        return min(done, key=lambda e: e.objective) if done else None


def jacobian(evaluator: Evaluator, u: np.ndarray, phase: str) -> np.ndarray:
    """The residuals' Jacobian at ``u`` (unit cube): one forward difference
    per parameter (backward at the upper bound), the members run together."""
    r0 = evaluator.evaluate([u], phase)[0].residuals
    steps = np.where(u + DIFF_STEP <= 1.0, DIFF_STEP, -DIFF_STEP)
    points = [u + steps[i] * np.eye(u.size)[i] for i in range(u.size)]
    moved = evaluator.evaluate(points, phase)
    return np.column_stack([(e.residuals - r0) / h for e, h in zip(moved, steps)])


def least_squares(evaluator: Evaluator, start: np.ndarray, phase: str = "local"):
    """A bounded least-squares search from ``start`` (unit cube); its
    last Jacobian, or None when the budget ran out before one."""
    from scipy.optimize import least_squares as scipy_least_squares

    last = {}

    def fun(u):
        return evaluator.evaluate([u], phase)[0].residuals

    def jac(u):
        last["jac"] = jacobian(evaluator, np.asarray(u, dtype=float), phase)
        last["at"] = np.asarray(u, dtype=float).copy()
        return last["jac"]

    try:
        scipy_least_squares(fun, np.asarray(start, dtype=float), jac=jac, bounds=(0.0, 1.0), method="trf",
                            x_scale=1.0, xtol=1e-5, ftol=1e-10, gtol=1e-10, max_nfev=evaluator.max_runs)
    except Budget:
        pass
    return last


def search(evaluator: Evaluator, method: str, *, samples: int, starts: int, seed: int) -> dict:
    """Runs the search; what it leaves for the identifiability report: the
    Jacobian at the best point where one was made."""
    from scipy.stats import qmc

    d = len(evaluator.fits)
    sampler = qmc.LatinHypercube(d=d, seed=np.random.default_rng(seed))
    try:
        if method == "global":
            evaluator.evaluate(sampler.random(samples), "sample")
            ranked = sorted((e for e in evaluator.evaluations if e.status == "ok"), key=lambda e: e.objective)
            points = [np.array(e.unit) for e in ranked[:starts]] or [np.full(d, 0.5)]
        else:
            points = [np.full(d, 0.5)] + list(sampler.random(max(starts - 1, 0)))
    except Budget:
        return {}
    found = {}
    for k, point in enumerate(points):
        if evaluator.remaining <= 0:
            break
        found = least_squares(evaluator, point, phase=f"local{k}") or found
    return found
