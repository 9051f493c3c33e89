"""Convergence against the exact solutions.

Each case runs a built-in scenario at several resolutions and both orders,
and measures at the end time the L1 errors

    E_h = sum_i |h_i - h(x_i, t)| dx_i
    E_u = the same for u, over the elements where the exact depth exceeds 1%
          of its largest value (the velocity is ill-defined as the depth
          vanishes towards a dry front, and its error there measures only
          where the front is),

with x_i the element centroids, and the observed order of convergence
p = log(E_coarse / E_fine) / log(N_fine / N_coarse) between successive
resolutions.

A case passes when, at every resolution N, both errors lie within their
bound, scaled from the bound at 100 cells as (100 / N)^p_min, and, when the
finest resolution is inside the asymptotic range of the case, the order
observed between the two finest resolutions is at least p_min. The lake at
rest must stay at rest to round-off at every resolution. The bounds hold
with a margin of about 1.5 at the default and the quick resolutions; they
are there to catch a solver that is wrong, not to rank good ones.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import numpy as np

from . import builtin
from .runner import WET_FRACTION, l1_errors, simulate
from .scenario import Scenario

__all__ = ["CASES", "Case", "CaseResult", "Row", "case_named", "format_header", "format_row",
           "l1_errors", "run_case"]


@dataclass(frozen=True)
class Case:
    name: str
    scenario: Callable[[], Scenario]
    cells: tuple  # default resolutions
    quick_cells: tuple  # small resolutions for a fast check
    # Bounds on E_h and E_u at 100 cells, per order, scaled as (100 / N)^p_min.
    bound_h: dict
    bound_u: dict
    min_order: dict  # p_min per order; None: the exact error is round-off
    asymptotic_cells: int = 0  # the order is checked when the finest N reaches this
    quick_end_time: Optional[float] = None  # a shorter run suffices at the quick resolutions


@dataclass
class Row:
    cells: int
    order: int
    error_h: float
    error_u: float
    order_h: float = float("nan")
    order_u: float = float("nan")
    steps: int = 0
    ok: bool = True
    problems: list = field(default_factory=list)


@dataclass
class CaseResult:
    case: Case
    rows: list

    @property
    def ok(self) -> bool:
        return all(r.ok for r in self.rows)


CASES = (
    Case("stoker", builtin.dam_break_wet, cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 1.2e-3, 2: 5.5e-4}, bound_u={1: 7.5e-2, 2: 3.6e-2},
         min_order={1: 0.5, 2: 0.5}, asymptotic_cells=100),
    Case("ritter", builtin.dam_break_dry, cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 7e-4, 2: 4.8e-4}, bound_u={1: 0.175, 2: 0.135},
         min_order={1: 0.5, 2: 0.5}, asymptotic_cells=400),
    Case("lake-at-rest", builtin.lake_at_rest, cells=(50, 100, 200, 400), quick_cells=(25, 50),
         bound_h={1: 1e-12, 2: 1e-12}, bound_u={1: 1e-12, 2: 1e-12},
         min_order={1: None, 2: None}),
    Case("bump-subcritical", builtin.bump_subcritical, cells=(25, 50, 100), quick_cells=(20, 40),
         bound_h={1: 0.075, 2: 0.02}, bound_u={1: 0.16, 2: 0.04},
         min_order={1: 0.7, 2: 1.5}, asymptotic_cells=100, quick_end_time=60.0),
)


def case_named(name: str) -> Case:
    for c in CASES:
        if c.name == name:
            return c
    raise KeyError(f"no validation case {name!r}; the cases are {', '.join(c.name for c in CASES)}")


def _order(coarse: float, fine: float, n_coarse: int, n_fine: int) -> float:
    if coarse > 0.0 and fine > 0.0:
        return math.log(coarse / fine) / math.log(n_fine / n_coarse)
    return float("nan")


def run_case(case: Case, cells: Optional[Sequence[int]] = None, orders: Sequence[int] = (1, 2),
             quick: bool = False, on_row=None) -> CaseResult:
    """Run one case at each resolution (default: the case's own, or its
    quick ones) and order."""
    if cells is None:
        cells = case.quick_cells if quick else case.cells
    cells = sorted(set(int(n) for n in cells))
    rows = []
    for order in orders:
        previous = None
        for n in cells:
            base = case.scenario()
            end = case.quick_end_time if quick and case.quick_end_time else base.end_time
            s = base.with_options(cells=n, order=order, end_time=end, output_times=[end])
            rec = simulate(s)
            e_h, e_u = l1_errors(rec)
            row = Row(n, order, e_h, e_u, steps=rec.result.diagnostics.steps)
            if previous is not None:
                row.order_h = _order(previous.error_h, e_h, previous.cells, n)
                row.order_u = _order(previous.error_u, e_u, previous.cells, n)
            _judge(case, row, check_order=(n == cells[-1] and len(cells) > 1
                                           and n >= case.asymptotic_cells))
            rows.append(row)
            if on_row is not None:
                on_row(case, row)
            previous = row
    return CaseResult(case, rows)


def _judge(case: Case, row: Row, check_order: bool) -> None:
    p = case.min_order[row.order]
    scale = (100.0 / row.cells) ** (p if p is not None else 0.0)
    for label, error, bound in (("h", row.error_h, case.bound_h[row.order]),
                                ("u", row.error_u, case.bound_u[row.order])):
        limit = bound * scale
        if not error <= limit:  # a NaN error fails too
            row.problems.append(f"E_{label} = {error:.3g} exceeds {limit:.3g}")
    if p is not None and check_order:
        for label, observed in (("h", row.order_h), ("u", row.order_u)):
            if not observed >= p:
                row.problems.append(f"order of E_{label} = {observed:.2f} is below {p:g}")
    row.ok = not row.problems


def _fmt_order(p: float) -> str:
    return "    -" if math.isnan(p) else f"{p:5.2f}"


def format_header() -> str:
    return (f"{'case':<17} {'order':>5} {'cells':>6} {'steps':>7} {'L1 h (m2)':>11} {'p_h':>5} "
            f"{'L1 u (m2/s)':>11} {'p_u':>5}  result")


def format_row(case: Case, row: Row) -> str:
    verdict = "ok" if row.ok else "FAIL: " + "; ".join(row.problems)
    # An order measured between round-off errors means nothing.
    roundoff = case.min_order[row.order] is None
    p_h = _fmt_order(float("nan") if roundoff else row.order_h)
    p_u = _fmt_order(float("nan") if roundoff else row.order_u)
    return (f"{case.name:<17} {row.order:>5} {row.cells:>6} {row.steps:>7} {row.error_h:11.3e} "
            f"{p_h} {row.error_u:11.3e} {p_u}  {verdict}")
