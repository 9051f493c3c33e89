"""Validation against exact solutions and physical guarantees.

Each case sets up a simulation at several resolutions and both orders, runs
it to its end time and measures

    E_h = sum_i |h_i - h(x_i, t)| dx_i
    E_q = sum_i |q_i - q(x_i, t)| dx_i

with x_i the element centroids (the exact solution taken over the elements'
own bed levels where it depends on the bed), the observed order of
convergence p = log(E_coarse / E_fine) / log(N_fine / N_coarse) between
successive resolutions, the smallest height met at any step (positivity),
the relative continuity error and, for steady cases, the residual
max(|dA/dt|, |dQ/dt|) of the final state.

A case passes when, at every resolution N, both errors lie within their
bound, scaled from the bound at 100 cells as (100 / N)^p_min; when the
finest resolution is inside the asymptotic range of the case, the order
observed between the two finest resolutions is at least p_min; no height
went negative; the books balance; and a steady case's residual at order 2
is below ``STEADY_RESIDUAL`` (checked at full length, not in the shortened
quick runs). Shoreline cases have no exact solution: they check positivity
and conservation only. The bounds hold with a margin of about 1.5 to 2 at
the default and the quick resolutions; they are there to catch a solver
that is wrong, not to rank good ones.

A case with ``Case.order_over_range`` (the bump with a jump) is judged by
its order over the whole range of resolutions: a captured jump's error
swings with where the jump falls in its element (between N = 200 and 400 the
bump's jump has given orders from -0.07 to 0.56, over 50 .. 400 about 1).

A case with ``Case.discharge_max`` (the bed kink) takes for E_q the largest
error of an element's discharge, max_i |q_i - q(x_i, t)|, instead of its L1
error, so that one element's discharge must converge too.

A self-converging case (``Case.self_convergence``, the flood wave) has no
exact solution: each resolution is compared with the next finer one, E_h in
h and E_q as the difference of the peak discharge at a station. The friction
decay keeps h exact, and judges only the order of E_q, which is the order in
time.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import numpy as np

from . import analytic
from .scenarios import builtin
from .model.boundaries import Discharge, NormalDepth, Stage
from .model.sections import CrossSection, SectionSeries, Trapezoid
from .model.mesh import Mesh
from .scenarios.runner import build, l1_errors
from .model.simulation import Simulation

__all__ = ["CASES", "STEADY_RESIDUAL", "Case", "CaseResult", "Row", "Setup", "case_named", "format_header",
           "format_row", "l1_errors", "run_case"]

#: The residual below which a steady case counts as steady (SI units; the
#: cases have depths and discharges of order 1).
STEADY_RESIDUAL = 1e-10

#: The continuity error allowed, relative to the largest stored volume.
CONTINUITY_TOLERANCE = 1e-11

G = analytic.G


@dataclass
class Setup:
    """A simulation ready to run, its end time and its exact solution
    (``h_u(x, t, z=...)``, or None for a case without one)."""

    simulation: Simulation
    end_time: float
    exact: Optional[object] = None
    #: a self-converging case's station, whose peak discharge it compares (m)
    station: Optional[float] = None


@dataclass(frozen=True)
class Case:
    """A validation case: how to set it up, its resolutions and its bounds."""
    name: str
    make: Callable[..., Setup]  # (cells, order, end time or None) -> Setup
    cells: tuple  # default resolutions
    quick_cells: tuple  # small resolutions for a fast check
    # Bounds on E_h and E_q at 100 cells, per order, scaled as (100 / N)^p_min.
    bound_h: dict = field(default_factory=dict)
    bound_q: dict = field(default_factory=dict)
    min_order: dict = field(default_factory=dict)  # p_min per order; None: the exact error is round-off
    asymptotic_cells: int = 0  # the order is checked when the finest N reaches this
    quick_end_time: Optional[float] = None  # a shorter run suffices at the quick resolutions
    steady: bool = False  # the end state must be steady at order 2
    description: str = ""
    # The errors whose order is judged: "h", "q" (a uniform flow's exact h
    # is kept to round-off, so only q's order means something).
    orders_of: tuple = ("h", "q")
    # No exact solution: each resolution is compared with the next finer one
    # (twice as many cells, its means over pairs of elements): E_h their L1
    # difference in h, E_q the difference of the peak discharge per unit
    # width at the set-up's station (m2/s).
    self_convergence: bool = False
    # Water released at rest: no element may be faster than this (m/s), the
    # free fall from the highest bed to the lowest.
    speed_bound: Optional[float] = None
    # The order judged is the one over the whole range of resolutions, not
    # between the two finest: a captured jump's error swings with where the
    # jump falls in its element.
    order_over_range: bool = False
    # E_q is the largest |q_i - q(x_i)| of the elements (m2/s) rather than
    # the L1 error: every element's own discharge, which a bed kink can put
    # off in one element.
    discharge_max: bool = False

    @property
    def has_exact(self) -> bool:
        """Whether the case has an exact solution (and error bounds)."""
        return bool(self.bound_h)


@dataclass
class Row:
    """The measurements of one run of a case at one resolution and order."""
    cells: int
    order: int
    error_h: float = float("nan")
    error_q: float = float("nan")
    order_h: float = float("nan")
    order_q: float = float("nan")
    steps: int = 0
    min_height: float = float("nan")
    continuity: float = float("nan")
    residual: float = float("nan")
    ok: bool = True
    problems: list = field(default_factory=list)
    # the fastest |u| met at any step
    max_speed: float = 0.0
    # a self-converging case's final heights and peak discharge
    final_h: Optional[np.ndarray] = field(default=None, repr=False)
    lengths: Optional[np.ndarray] = field(default=None, repr=False)
    peak: float = float("nan")


@dataclass
class CaseResult:
    """A case and its rows."""
    case: Case
    rows: list

    @property
    def ok(self) -> bool:
        """Whether every row met its bounds."""
        return all(r.ok for r in self.rows)


# ---------------------------------------------------------------- set-ups


def _from_scenario(make_scenario, end: Optional[float] = None):
    """A built-in scenario's set-up, run to ``end`` (default its own end)."""
    def make(cells, order, end_time=None):
        s = make_scenario().with_options(cells=cells, order=order)
        stop = end_time if end_time is not None else (end if end is not None else s.end_time)
        return Setup(build(s), stop, s.analytic)
    return make


def _bump(q, upstream, downstream, stage, end, exact):
    def make(cells, order, end_time=None, **options):
        sim = Simulation(Mesh.uniform(25.0, cells), analytic.bump_bed, stage=stage, discharge=q,
                         upstream=upstream, downstream=downstream, order=order, g=G, **options)
        return Setup(sim, end if end_time is None else end_time, exact)
    return make


# Friction channels: 1000 m, q = 2 m2/s, Manning n = 0.033; the depth is
# chosen and the bed derived from it.
_FC = dict(q=2.0, manning=0.033, length=1000.0)
_HC = float(np.cbrt(_FC["q"] ** 2 / G))
_JUMP_X = 500.0
_H_JUMP_BEFORE = 0.7 * _HC
_H_JUMP_AFTER = float(analytic.conjugate_depth(_H_JUMP_BEFORE, _FC["q"], G))


def _depth_subcritical(x):
    return _HC * (1.5 + 0.25 * np.exp(-16.0 * (np.asarray(x) / 1000.0 - 0.5) ** 2))


def _depth_transcritical(x):
    return _HC * (1.0 - 0.25 * np.tanh(3.0 * (np.asarray(x) / 1000.0 - 0.5)))


def _depth_jump(x):
    # supercritical, thinning to 0.7 h_c at the jump; subcritical after it,
    # from the conjugate depth
    x = np.asarray(x, dtype=float)
    before = _H_JUMP_BEFORE * (1.1 - 0.1 * x / _JUMP_X)
    rise = np.sin(0.5 * np.pi * (x - _JUMP_X) / (_FC["length"] - _JUMP_X))
    after = _H_JUMP_AFTER * (1.0 + 0.1 * rise)
    return np.where(x < _JUMP_X, before, after)


class _Mirrored:
    """A steady flow's exact solution seen from the other end of the channel:
    the flow runs towards -x."""

    def __init__(self, exact, length: float) -> None:
        self.exact, self.length = exact, length

    def bed(self, x):
        return self.exact.bed(self.length - np.asarray(x, dtype=float))

    def h_u(self, x, t=0.0, z=None):
        h, u = self.exact.h_u(self.length - np.asarray(x, dtype=float), t)
        return h, -u


def _friction(depth, jump=None, outlet="stage", inlet_depth=False, mirrored=False, manning=_FC["manning"]):
    exact = analytic.FrictionChannel(_FC["q"], manning, depth, _FC["length"], z_start=10.0, jump=jump, g=G)

    def make(cells, order, end=None, **options):
        mesh = Mesh.uniform(_FC["length"], cells)
        x_end = np.array([_FC["length"]])
        z_end = float(exact.bed(x_end)[0])
        h_end = float(depth(x_end)[0])
        h_start = float(depth(np.array([0.0]))[0])
        q = _FC["q"]
        inlet = Discharge(-q if mirrored else q, depth=h_start) if inlet_depth else Discharge(-q if mirrored else q)
        outlet_end = Stage(z_end + h_end) if outlet == "stage" else "transmissive"
        # starts from the exact depth carrying the discharge, so that only
        # the discretisation error has to settle
        if mirrored:
            flow = _Mirrored(exact, _FC["length"])
            sim = Simulation(mesh, flow.bed, depth=lambda x: depth(_FC["length"] - np.asarray(x)), discharge=-q,
                             upstream=outlet_end, downstream=inlet, manning=manning, order=order, g=G,
                             **options)
            return Setup(sim, 4000.0 if end is None else end, flow)
        sim = Simulation(mesh, exact.bed, depth=depth, discharge=q, upstream=inlet,
                         downstream=outlet_end, manning=manning, order=order, g=G, **options)
        return Setup(sim, 4000.0 if end is None else end, exact)
    return make


# MacDonald's long channel with a weak jump (Froude 1.22 before it): 1000 m,
# q = 2 m2/s, n = 0.0218; 0.5438 m at the inflow, 1.33475 m at the outflow,
# the jump at 500 m between conjugate depths (0.65065 and 0.84051 m).
_MACDONALD_MANNING = 0.0218


def _depth_macdonald(x):
    x = np.asarray(x, dtype=float)
    before = _HC * (0.9 - np.exp(-x / 250.0) / 6.0)
    s = x / 1000.0 - 0.5
    after = _HC * (1.0 - 0.348427 * np.exp(-20.0 * s) + 0.552264 * np.exp(-40.0 * s)
                   - 0.55558 * np.exp(-60.0 * s) + 0.8 * np.exp(x / 1000.0 - 1.0))
    return np.where(x < _JUMP_X, before, after)


_THACKER = analytic.ThackerPlanar(h0=0.5, a=1.0, amplitude=0.5, centre=2.0, g=G)


def _thacker(cells, order, end=None, **options):
    sim = Simulation(Mesh.uniform(4.0, cells), _THACKER.bed, stage=lambda x: _THACKER.stage(x, 0.0),
                     order=order, g=G, **options)
    return Setup(sim, 2.0 * _THACKER.period if end is None else end, _THACKER)


def _shoreline_step(cells, order, end=None, **options):
    # 0.1 m of water moving at 0.05 m/s towards a dry step 0.25 m high
    sim = Simulation(Mesh.uniform(10.0, cells), lambda x: np.where(x > 7.0, 0.25, 0.0),
                     stage=lambda x: np.where(x < 7.0, 0.1, 0.0),
                     velocity=lambda x: np.where(x < 7.0, 0.05, 0.0), order=order, g=G, **options)
    return Setup(sim, 60.0 if end is None else end)


def _run_up(cells, order, end=None, **options):
    # a dam break running up a 5 % slope to the closed end of a 20 m channel
    sim = Simulation(Mesh.uniform(20.0, cells), lambda x: 0.05 * x,
                     stage=lambda x: np.where(x < 4.0, 0.6, 0.0), order=order, g=G, **options)
    return Setup(sim, 30.0 if end is None else end)


def _receding(cells, order, end=None, **options):
    # a dry sloping channel filled and drained by a tide at its lower end
    def tide(t):
        return 0.5 + 0.4 * math.sin(2.0 * math.pi * t / 200.0)

    sim = Simulation(Mesh.uniform(1000.0, cells), lambda x: 0.001 * (1000.0 - x), depth=0.0,
                     downstream=Stage(tide), order=order, g=G, **options)
    return Setup(sim, 400.0 if end is None else end)


# Channels of varying width, 20 m long over a flat bed: a throat of 1.4 m in
# a 2 m channel (a contraction and an expansion), and a widening from 1 m to
# 2 m; Q in m3/s.
def _throat(x):
    return 2.0 - 0.6 * np.exp(-(((np.asarray(x, dtype=float) - 10.0) / 2.5) ** 2))


def _widening(x):
    return 1.5 + 0.5 * np.tanh((np.asarray(x, dtype=float) - 10.0) / 2.5)


def _width_flow(exact, downstream, end):
    def make(cells, order, end_time=None):
        mesh = Mesh.uniform(20.0, cells)
        # starts from the exact depth carrying the discharge, so that only
        # the discretisation error has to settle
        h, _ = exact.h_u(mesh.centroids)
        sim = Simulation(mesh, 0.0, depth=h, Q=exact.Q, width=exact.width, upstream=Discharge(Q=exact.Q),
                         downstream=downstream, order=order, g=G)
        return Setup(sim, end if end_time is None else end_time, exact)
    return make


_WIDTH_CONTRACTION = analytic.WidthSubcritical(2.0, _throat, h_out=1.0, x_out=20.0, g=G)
_WIDTH_EXPANSION = analytic.WidthSubcritical(1.5, _widening, h_out=1.2, x_out=20.0, g=G)
_WIDTH_CRITICAL = analytic.WidthTranscritical(2.0, _throat, x_throat=10.0, g=G)


def _width_bed(x):
    # a hump that emerges from the lake (dry crest) and a trough
    x = np.asarray(x, dtype=float)
    return 0.6 * np.exp(-(((x - 6.0) / 1.5) ** 2)) - 0.3 * np.exp(-(((x - 14.0) / 2.0) ** 2))


def _width_lake(cells, order, end=None):
    # still water at 0.4 m over the hump and trough, in a channel that
    # narrows and widens from element to element
    mesh = Mesh.uniform(20.0, cells)
    width = 1.0 + 0.5 * np.sin(1.7 * mesh.nodes) ** 2 + 0.8 * (mesh.nodes > 10.0)
    sim = Simulation(mesh, _width_bed, stage=0.4, width=width, order=order, g=G)
    return Setup(sim, 20.0 if end is None else end, analytic.LakeAtRest(0.4, _width_bed))


class FrictionDecay:
    """Uniform flow on a flat bed slowed by friction alone: h stays, and
    dq/dt = -k |q|^m q / h^p gives q(t) = q0 / (1 + k q0 t / h^p) for the
    square laws and q0 exp(-k t / h) for the linear one. The flow stays
    uniform, so the whole error is the time stepping's, and refining the mesh
    at a fixed Courant number halves dt: the observed order is the order in
    time."""

    def __init__(self, law: str, coefficient: float, h: float, q0: float, g: float = G) -> None:
        from .model.sources import Friction

        self.law, self.coefficient, self.h, self.q0 = law, coefficient, h, q0
        k, self.p = Friction(law, [coefficient]).factor(g)
        self.k = float(k[0])

    def h_u(self, x, t, z=None):
        x = np.asarray(x, dtype=float)
        if self.law == "linear":
            q = self.q0 * math.exp(-self.k * t / self.h)
        else:
            q = self.q0 / (1.0 + self.k * self.q0 * t / self.h**self.p)
        return np.full(x.shape, self.h), np.full(x.shape, q / self.h)


_DECAY = FrictionDecay("manning", 0.05, h=1.0, q0=2.0)


def _friction_decay(cells, order, end=None, **options):
    # 100 m between open ends, 60 s: the flow loses about 60 % of its discharge
    sim = Simulation(Mesh.uniform(100.0, cells), 0.0, depth=_DECAY.h, discharge=_DECAY.q0,
                     upstream="transmissive", downstream="transmissive", order=order, g=G,
                     **{_DECAY.law: _DECAY.coefficient}, **options)
    return Setup(sim, 60.0 if end is None else end, _DECAY)


# A flood wave down a 10 km Manning channel (slope 1e-3, n = 0.03), from a
# base flow of 1 m2/s at normal depth, with a smooth peak of 5 m2/s at the
# inflow one hour in; the outlet is at normal depth.
_FLOOD = dict(length=10000.0, slope=1e-3, manning=0.03, base=1.0, peak=5.0, time=3600.0, spread=1200.0)


def _flood_inflow(t):
    f = _FLOOD
    return f["base"] + (f["peak"] - f["base"]) * math.exp(-(((t - f["time"]) / f["spread"]) ** 2))


def _flood_wave(cells, order, end=None, **options):
    f = _FLOOD
    depth = (f["base"] * f["manning"] / math.sqrt(f["slope"])) ** 0.6  # normal depth of the base flow
    sim = Simulation(Mesh.uniform(f["length"], cells), lambda x: f["slope"] * (f["length"] - x), depth=depth,
                     discharge=f["base"], upstream=Discharge(_flood_inflow),
                     downstream=NormalDepth(f["slope"], manning=f["manning"]), manning=f["manning"],
                     order=order, g=G, **options)
    return Setup(sim, 7200.0 if end is None else end, station=0.5 * f["length"])


def _film_bed(x):
    # a 5 % slope with a ripple of 1 cm: the bed's slope swings between 4 and 6 %
    return 0.05 * (100.0 - np.asarray(x, dtype=float)) + 0.01 * np.sin(x)


def _thin_film(cells, order, end=None, **options):
    # 1 mm of water released at rest on the rippled slope between walls: it
    # runs down into a pool at the foot
    sim = Simulation(Mesh.uniform(100.0, cells), _film_bed, depth=1e-3, order=order, g=G, **options)
    return Setup(sim, 25.0 if end is None else end)


_FILM_X = np.linspace(0.0, 100.0, 100001)
# free fall from the top of the slope to its lowest bed, plus twice the
# film's depth: the edge that the film draws out from the upper wall carries
# 2 sqrt(g h) on top of free fall, u^2 = 2 g (drop + 2 h)
_FILM_BOUND = math.sqrt(2.0 * G * (float(np.ptp(_film_bed(_FILM_X))) + 2e-3))


_RECTANGLE = analytic.TrapezoidUniform(5.0, 10.0, 0.0, 1e-3, 0.03, length=2000.0, g=G)


def _rectangle_normal(cells, order, end=None):
    # uniform flow at the normal depth of R = A / P in a 10 m wide rectangle
    u = _RECTANGLE
    sim = Simulation(Mesh.uniform(u.length, cells), u.bed, depth=u.depth, Q=u.Q, width=u.bottom_width,
                     manning=u.manning, upstream=Discharge(Q=u.Q),
                     downstream=NormalDepth(u.slope, manning=u.manning), radius="hydraulic", order=order, g=G)
    return Setup(sim, 2000.0 if end is None else end, u)


# Dam breaks over a bottom step at x = 5 m of a 10 m channel, 0.5 s: 1 m of
# water against 0.3 m on a step up of 0.2 m (subcritical at the step), and
# 2 m against 0.1 m below a drop of 1 m (critical above the drop, a
# supercritical jet below it). The bed is given per element.
_STEP_UP = analytic.StepDamBreak(1.0, 0.3, z_left=0.0, z_right=0.2, x_step=5.0, g=G)
_STEP_DROP = analytic.StepDamBreak(2.0, 0.1, z_left=1.0, z_right=0.0, x_step=5.0, g=G)


def _step_dam_break(exact):
    def make(cells, order, end=None, **options):
        mesh = Mesh.uniform(10.0, cells)
        left = mesh.centroids < exact.x_step
        sim = Simulation(mesh, np.where(left, exact.z_left, exact.z_right),
                         depth=np.where(left, exact.h_left, exact.h_right), upstream="transmissive",
                         downstream="transmissive", order=order, g=G, **options)
        return Setup(sim, 0.5 if end is None else end, exact)
    return make


def _pools_bed(x):
    # flat elements: a pool, a dry sill, a pool over a submerged step, a
    # higher dry sill and a pool above both
    x = np.asarray(x, dtype=float)
    return np.select([x < 6.0, x < 8.0, x < 11.0, x < 15.0, x < 16.0], [0.0, 1.0, 0.3, 0.6, 1.5], 0.8)


def _pools_stage(x):
    x = np.asarray(x, dtype=float)
    return np.where(x < 7.0, 0.5, np.where(x < 15.5, 0.9, 1.2))


class _Pools:
    """Still water in pools at their own levels between dry sills: h =
    max(w - z, 0) over the elements' levels, u = 0."""

    bed = staticmethod(_pools_bed)

    def h_u(self, x, t=0.0, z=None):
        z = _pools_bed(x) if z is None else np.asarray(z, dtype=float)
        return np.maximum(_pools_stage(x) - z, 0.0), np.zeros_like(z)


def _still_pools(cells, order, end=None, **options):
    mesh = Mesh.uniform(20.0, cells)
    sim = Simulation(mesh, _pools_bed(mesh.centroids), stage=_pools_stage, order=order, g=G, **options)
    return Setup(sim, 20.0 if end is None else end, _Pools())


# ---- channels of cross sections ---------------------------------------------

_TRAPEZOID_FLOW = analytic.TrapezoidUniform(20.0, 5.0, 2.0, 1e-3, 0.03, length=2000.0, g=G)


def _trapezoid_normal(cells, order, end=None):
    # uniform flow at Manning's normal depth with R = A / P in a trapezoid
    # (b = 5 m, side slopes 1:2), the outlet at that depth
    u = _TRAPEZOID_FLOW
    shape = Trapezoid(bottom_width=u.bottom_width, side_slope=u.side_slope)
    sim = Simulation(Mesh.uniform(u.length, cells), u.bed, depth=u.depth, Q=u.Q, section=shape,
                     manning=u.manning, upstream=Discharge(Q=u.Q),
                     downstream=NormalDepth(u.slope, manning=u.manning), order=order, g=G)
    return Setup(sim, 5000.0 if end is None else end, u)


def _trapezoid_dam_break(h_right):
    exact = analytic.TrapezoidDamBreak(2.0, h_right, 5.0, 2.0, x_dam=500.0, g=G)

    def make(cells, order, end=None):
        # 2 m against h_right in the trapezoid, 30 s: the waves stay inside 1 km
        mesh = Mesh.uniform(1000.0, cells)
        depth = np.where(mesh.centroids < exact.x_dam, exact.h_left, exact.h_right)
        sim = Simulation(mesh, 0.0, depth=depth, section=Trapezoid(bottom_width=5.0, side_slope=2.0),
                         upstream="transmissive", downstream="transmissive", order=order, g=G)
        return Setup(sim, 30.0 if end is None else end, exact)
    return make


def _surveyed_lake(cells, order, end=None):
    # three surveyed sections with floodplains: still water at 1.2 m over a
    # channel whose lowest point rises above it in the middle (a dry crest),
    # the floodplains dry, the sections changing shape from node to node
    left = CrossSection([0, 10, 12, 18, 20, 30], [3.0, 2.0, 0.5, 0.5, 2.0, 3.0], banks=(10, 20))
    crest = CrossSection([0, 8, 11, 19, 22, 30], [3.2, 2.2, 1.4, 1.5, 2.1, 3.5], banks=(8, 22))
    right = CrossSection([0, 5, 11, 14, 25, 30], [2.5, 1.9, 0.1, 0.3, 1.8, 2.6], banks=(5, 25))
    series = SectionSeries([(0.0, left), (500.0, crest), (1000.0, right)])
    sim = Simulation(Mesh.uniform(1000.0, cells), stage=1.2, sections=series, manning=0.03, order=order, g=G)
    return Setup(sim, 200.0 if end is None else end, analytic.LakeAtRest(1.2, series.bottom))


_CONTRACTION = analytic.TrapezoidContraction(
    Q=6.0, bottom_width=lambda x: 4.0 - 2.0 * np.exp(-(((np.asarray(x, dtype=float) - 250.0) / 60.0) ** 2)),
    side_slope=1.0, x_throat=250.0, g=G)


def _contraction(cells, order, end=None):
    # steady transcritical flow through a trapezoidal contraction on a flat
    # bed: the throat (b = 2 m) is critical, the flow leaves supercritical
    # (a trapezoid at every node: each element's bottom width is then linear
    # between its nodes' exact ones)
    mesh = Mesh.uniform(500.0, cells)
    series = SectionSeries([(float(x), Trapezoid(bottom_width=float(_CONTRACTION.bottom_width(x)),
                                                 side_slope=_CONTRACTION.side_slope)) for x in mesh.nodes])
    h, _ = _CONTRACTION.h_u(mesh.centroids)
    sim = Simulation(mesh, depth=h, Q=_CONTRACTION.Q, sections=series, upstream=Discharge(Q=_CONTRACTION.Q),
                     downstream="transmissive", order=order, g=G)
    return Setup(sim, 3000.0 if end is None else end, _CONTRACTION)


_COMPOUND = analytic.CompoundChannel(bottom_width=4.0, side_slope=1.5, bank_height=2.0, plain_width=30.0,
                                     slope=5e-4, n_channel=0.03, n_plain=0.06)
#: a discharge that floods both plains
_COMPOUND_Q = 80.0


class _CompoundUniform:
    def __init__(self, channel, Q, length) -> None:
        self.channel, self.Q, self.length = channel, Q, length
        self.depth = channel.normal_depth(Q)

    def bed(self, x):
        return self.channel.slope * (self.length - np.asarray(x, dtype=float))

    def h_u(self, x, t=0.0, z=None):
        x = np.asarray(x, dtype=float)
        area = sum(a for a, _, _ in self.channel.parts(self.depth))
        return np.full(x.shape, self.depth), np.full(x.shape, self.Q / float(area))


def _compound(cells, order, end=None):
    # the compound channel's uniform flow at a discharge over the plains:
    # the depth of the conveyance sum (each subsection its own n and R)
    flow = _CompoundUniform(_COMPOUND, _COMPOUND_Q, 4000.0)
    station, elevation, banks = _COMPOUND.outline(6.0)
    shape = CrossSection(station, elevation, manning=(_COMPOUND.n_plain, _COMPOUND.n_channel, _COMPOUND.n_plain),
                         banks=banks)
    end_stage = float(flow.bed(flow.length)) + flow.depth
    sim = Simulation(Mesh.uniform(flow.length, cells), flow.bed, depth=flow.depth, Q=flow.Q, section=shape,
                     upstream=Discharge(Q=flow.Q), downstream=Stage(end_stage), order=order, g=G)
    return Setup(sim, 4000.0 if end is None else end, flow)


#: Every validation case, in the order ``openchannel validate`` runs them.
CASES = (
    Case("stoker", _from_scenario(builtin.dam_break_wet), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 1.2e-3, 2: 5.5e-4}, bound_q={1: 2.5e-4, 2: 1.2e-4},
         min_order={1: 0.5, 2: 0.5}, asymptotic_cells=100, description="wet dam break"),
    Case("ritter", _from_scenario(builtin.dam_break_dry), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 7e-4, 2: 4.8e-4}, bound_q={1: 1.6e-4, 2: 1e-4},
         min_order={1: 0.5, 2: 0.5}, asymptotic_cells=400, description="dry dam break"),
    Case("lake-at-rest", _from_scenario(builtin.lake_at_rest), cells=(50, 100, 200, 400), quick_cells=(25, 50),
         bound_h={1: 1e-12, 2: 1e-12}, bound_q={1: 1e-12, 2: 1e-12},
         min_order={1: None, 2: None}, description="still water over a bump, dry crest"),
    Case("thacker", _thacker, cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 0.1, 2: 1e-2}, bound_q={1: 0.15, 2: 1.5e-2},
         min_order={1: 0.5, 2: 1.5}, asymptotic_cells=200, quick_end_time=_THACKER.period,
         description="planar oscillation in a parabolic bowl, two moving shorelines"),
    Case("bump-subcritical", _from_scenario(builtin.bump_subcritical, end=600.0), cells=(50, 100, 200, 400),
         quick_cells=(50, 100), bound_h={1: 0.15, 2: 0.03}, bound_q={1: 0.25, 2: 0.05},
         min_order={1: 0.7, 2: 1.2}, asymptotic_cells=100, steady=True,
         description="steady subcritical flow over a bump"),
    Case("bump-transcritical", _bump(1.53, Discharge(1.53), Stage(0.66), 0.66, 300.0,
                                     analytic.TranscriticalBump(1.53, g=G)),
         cells=(50, 100, 200, 400), quick_cells=(50, 100), bound_h={1: 0.25, 2: 0.1}, bound_q={1: 0.1, 2: 0.06},
         min_order={1: 0.7, 2: 1.0}, asymptotic_cells=200, steady=True,
         description="steady transcritical flow over a bump, no jump"),
    Case("bed-kink", _bump(1.53, Discharge(1.53), Stage(0.66), 0.66, 300.0, analytic.TranscriticalBump(1.53, g=G)),
         cells=(100, 200, 400, 800), quick_cells=(100, 200), bound_h={1: 0.25, 2: 0.1}, bound_q={1: 7e-2, 2: 3.2e-3},
         min_order={1: 0.9, 2: 1.8}, asymptotic_cells=200, steady=True, orders_of=("q",), discharge_max=True,
         description="the transcritical bump's steady discharge element by element (max |q - 1.53|), "
                     "kinks of the bed at both feet"),
    Case("bump-jump", _bump(0.18, Discharge(0.18), Stage(0.33), 0.33, 1000.0,
                            analytic.TranscriticalBump(0.18, 0.33, g=G)),
         cells=(50, 100, 200, 400), quick_cells=(50, 100), bound_h={1: 0.15, 2: 0.08}, bound_q={1: 0.08, 2: 0.05},
         min_order={1: 0.3, 2: 0.3}, asymptotic_cells=200, steady=True, order_over_range=True,
         description="steady transcritical flow over a bump with a hydraulic jump"),
    Case("friction-subcritical", _friction(_depth_subcritical), cells=(50, 100, 200, 400),
         quick_cells=(50, 100), bound_h={1: 8.0, 2: 0.1}, bound_q={1: 40.0, 2: 0.2},
         min_order={1: 0.9, 2: 1.8}, asymptotic_cells=100, steady=True,
         description="steady subcritical flow with Manning friction over a derived bed"),
    Case("friction-transcritical", _friction(_depth_transcritical, outlet="open"), cells=(50, 100, 200, 400),
         quick_cells=(50, 100), bound_h={1: 40.0, 2: 1.5}, bound_q={1: 25.0, 2: 0.5},
         min_order={1: 0.9, 2: 1.0}, asymptotic_cells=400, steady=True,
         description="steady flow with friction from sub- to supercritical"),
    Case("friction-jump", _friction(_depth_jump, jump=_JUMP_X, inlet_depth=True), cells=(50, 100, 200, 400),
         quick_cells=(50, 100), bound_h={1: 70.0, 2: 7.0}, bound_q={1: 26.0, 2: 15.0},
         min_order={1: 0.9, 2: 0.5}, asymptotic_cells=100, steady=True,
         description="steady flow with friction, supercritical inflow and a hydraulic jump"),
    Case("friction-decay", _friction_decay, cells=(10, 20, 40, 80), quick_cells=(10, 20),
         bound_h={1: 1e-12, 2: 1e-12}, bound_q={1: 6e-4, 2: 6e-4}, min_order={1: 1.9, 2: 1.9},
         asymptotic_cells=20, orders_of=("q",),
         description="uniform flow slowed by Manning friction alone: the order in time"),
    Case("flood-convergence", _flood_wave, cells=(50, 100, 200, 400), quick_cells=(50, 100),
         bound_h={1: 250.0, 2: 1.0}, bound_q={1: 0.2, 2: 7e-4}, min_order={1: 0.8, 2: 1.8},
         asymptotic_cells=100, self_convergence=True,
         description="a flood wave down a Manning channel, against twice the cells: h and the peak discharge"),
    Case("mirrored-jump", _friction(_depth_jump, jump=_JUMP_X, inlet_depth=True, mirrored=True),
         cells=(50, 100, 200, 400), quick_cells=(50, 100), bound_h={1: 70.0, 2: 7.0}, bound_q={1: 26.0, 2: 15.0},
         min_order={1: 0.9, 2: 0.5}, asymptotic_cells=100, steady=True,
         description="the friction jump's flow running towards -x: the jump from the other side"),
    Case("macdonald-jump", _friction(_depth_macdonald, jump=_JUMP_X, inlet_depth=True, manning=_MACDONALD_MANNING),
         cells=(50, 100, 200, 400), quick_cells=(100, 200), bound_h={1: 25.0, 2: 1.6}, bound_q={1: 7.0, 2: 6.0},
         min_order={1: 0.9, 2: 0.5}, asymptotic_cells=100, steady=True,
         description="MacDonald's long channel: a weak jump after a supercritical reach, with friction"),
    Case("macdonald-mirrored", _friction(_depth_macdonald, jump=_JUMP_X, inlet_depth=True, mirrored=True,
                                         manning=_MACDONALD_MANNING),
         cells=(50, 100, 200, 400), quick_cells=(100, 200), bound_h={1: 25.0, 2: 1.6}, bound_q={1: 7.0, 2: 6.0},
         min_order={1: 0.9, 2: 0.5}, asymptotic_cells=100, steady=True,
         description="MacDonald's channel with the flow towards -x: its jump from the other side"),
    Case("width-contraction", _width_flow(_WIDTH_CONTRACTION, Stage(1.0), 800.0), cells=(100, 200, 400, 800),
         quick_cells=(100, 200), bound_h={1: 0.1, 2: 0.01}, bound_q={1: 0.1, 2: 0.01},
         min_order={1: 0.9, 2: 1.8}, asymptotic_cells=100, steady=True, quick_end_time=200.0,
         description="steady subcritical flow through a contraction and an expansion of the width"),
    Case("width-expansion", _width_flow(_WIDTH_EXPANSION, Stage(1.2), 800.0), cells=(100, 200, 400, 800),
         quick_cells=(100, 200), bound_h={1: 0.1, 2: 0.01}, bound_q={1: 0.1, 2: 0.01},
         min_order={1: 0.9, 2: 1.8}, asymptotic_cells=100, steady=True, quick_end_time=200.0,
         description="steady subcritical flow through a widening channel"),
    Case("width-transcritical", _width_flow(_WIDTH_CRITICAL, "transmissive", 400.0), cells=(100, 200, 400, 800),
         quick_cells=(100, 200), bound_h={1: 0.1, 2: 0.01}, bound_q={1: 0.1, 2: 0.01},
         min_order={1: 0.8, 2: 1.8}, asymptotic_cells=100, steady=True, quick_end_time=200.0,
         description="steady flow through a contraction, critical at the throat"),
    Case("width-still-water", _width_lake, cells=(50, 100, 200, 400), quick_cells=(25, 50),
         bound_h={1: 1e-12, 2: 1e-12}, bound_q={1: 1e-12, 2: 1e-12},
         min_order={1: None, 2: None},
         description="still water over a bed with a dry crest, the width varying along the channel"),
    Case("thin-film", _thin_film, cells=(100, 200, 400, 800), quick_cells=(100, 200), speed_bound=_FILM_BOUND,
         description="1 mm released on a rippled 5 % slope: never faster than free fall"),
    Case("rectangle-normal-depth", _rectangle_normal, cells=(50, 100, 200, 400), quick_cells=(50, 100),
         bound_h={1: 60.0, 2: 1e-8}, bound_q={1: 100.0, 2: 1e-8}, min_order={1: 0.9, 2: None},
         asymptotic_cells=50, steady=True,
         description="uniform flow at the normal depth of the hydraulic radius A / P in a rectangle"),
    Case("step-dam-break", _step_dam_break(_STEP_UP), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 0.2, 2: 0.07}, bound_q={1: 0.5, 2: 0.17}, min_order={1: 0.6, 2: 0.6},
         asymptotic_cells=100, description="a dam break over a step up, a standing wave at the step"),
    Case("step-drop", _step_dam_break(_STEP_DROP), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 0.6, 2: 0.25}, bound_q={1: 2.5, 2: 0.8}, min_order={1: 0.6, 2: 0.6},
         asymptotic_cells=200, description="a dam break down a drop: critical above it, a jet below"),
    Case("steps-still-water", _still_pools, cells=(50, 100, 200, 400), quick_cells=(25, 50),
         bound_h={1: 1e-12, 2: 1e-12}, bound_q={1: 1e-12, 2: 1e-12}, min_order={1: None, 2: None},
         description="still water in pools at three levels between dry sills, a bed per element"),


    Case("trapezoid-normal-depth", _trapezoid_normal, cells=(50, 100, 200, 400), quick_cells=(50, 100),
         bound_h={1: 30.0, 2: 2e-3}, bound_q={1: 1200.0, 2: 2e-3}, min_order={1: 0.9, 2: None},
         asymptotic_cells=50, steady=True,
         description="uniform flow at Manning's normal depth with R = A / P in a trapezoid (within 1e-6 m)"),
    Case("trapezoid-dam-break", _trapezoid_dam_break(0.5), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 40.0, 2: 12.0}, bound_q={1: 1200.0, 2: 400.0}, min_order={1: 0.6, 2: 0.65}, asymptotic_cells=100,
         description="wet dam break in a trapezoid (b = 5 m, 1:2)"),
    Case("trapezoid-dry-dam-break", _trapezoid_dam_break(0.0), cells=(100, 200, 400, 800), quick_cells=(50, 100),
         bound_h={1: 30.0, 2: 12.0}, bound_q={1: 900.0, 2: 400.0}, min_order={1: 0.45, 2: 0.8}, asymptotic_cells=100,
         description="dam break into a dry trapezoid"),
    Case("surveyed-still-water", _surveyed_lake, cells=(50, 100, 200, 400), quick_cells=(25, 50),
         bound_h={1: 1e-10, 2: 1e-10}, bound_q={1: 1e-10, 2: 1e-10}, min_order={1: None, 2: None},
         description="still water over surveyed sections with dry floodplains and a dry crest"),
    Case("trapezoid-contraction", _contraction, cells=(200, 400, 800), quick_cells=(200, 400),
         bound_h={1: 5.0, 2: 0.2}, bound_q={1: 20.0, 2: 1.0}, min_order={1: 0.8, 2: 1.7}, asymptotic_cells=200,
         steady=True, quick_end_time=600.0,
         description="steady transcritical flow through a trapezoidal contraction: constant Q and energy"),
    Case("compound-normal-depth", _compound, cells=(50, 100, 200, 400), quick_cells=(50, 100),
         bound_h={1: 150.0, 2: 4e-3}, bound_q={1: 17000.0, 2: 4e-3}, min_order={1: 0.9, 2: None},
         asymptotic_cells=50, steady=True,
         description="the compound channel's uniform flow over its floodplains: the conveyance sum's depth"),
    Case("shoreline-step", _shoreline_step, cells=(100, 200, 400), quick_cells=(50, 100),
         description="water moving against a higher dry step between walls"),
    Case("run-up", _run_up, cells=(100, 200, 400), quick_cells=(50, 100),
         description="a dam break running up a slope to the closed end"),
    Case("receding-shoreline", _receding, cells=(100, 200, 400), quick_cells=(50, 100),
         description="a tide filling and draining a dry sloping channel"),
)


def case_named(name: str) -> Case:
    """The case called ``name``; KeyError names the choices."""
    for c in CASES:
        if c.name == name:
            return c
    raise KeyError(f"no validation case {name!r}; the cases are {', '.join(c.name for c in CASES)}")


def _order(coarse: float, fine: float, n_coarse: int, n_fine: int) -> float:
    if coarse > 0.0 and fine > 0.0:
        return math.log(coarse / fine) / math.log(n_fine / n_coarse)
    return float("nan")


def _measure(case: Case, setup: Setup, row: Row) -> None:
    sim = setup.simulation
    lowest = [float(np.min(sim.domain.height.centroid_values))]

    def watch(info):
        lowest[0] = min(lowest[0], float(np.min(sim.domain.height.centroid_values)))
        if case.speed_bound is not None:
            row.max_speed = max(row.max_speed, float(np.max(np.abs(sim.domain.velocity.centroid_values))))

    gauges = {"station": setup.station} if setup.station is not None else None
    result = sim.run(setup.end_time, callback=watch, gauges=gauges)
    if case.self_convergence:
        table = result.gauges
        row.final_h = np.asarray(result.h[-1], dtype=float)
        row.lengths = sim.mesh.lengths
        row.peak = float(np.max(table.q[:, table.index("station")]))
    d = result.diagnostics
    row.steps = d.steps
    row.min_height = lowest[0]
    scale = max(d.initial_volume, float(np.max(d.volume))) if d.steps else d.initial_volume
    row.continuity = d.total_continuity_error / scale if scale > 0 else 0.0
    row.residual = max(sim.residual())
    if setup.exact is not None:
        lengths = sim.mesh.lengths
        h_exact, u_exact = setup.exact.h_u(result.x, result.times[-1], z=result.z)
        row.error_h = float(np.sum(np.abs(result.h[-1] - h_exact) * lengths))
        if sim.channel_sections is not None:
            # the discharge Q of the element's section at the exact depth
            q_exact = sim.channel_sections.area(h_exact) * u_exact
        else:
            q_exact = h_exact * u_exact
        q_error = np.abs(result.q[-1] - q_exact)
        row.error_q = float(np.max(q_error)) if case.discharge_max else float(np.sum(q_error * lengths))


def run_case(case: Case, cells: Optional[Sequence[int]] = None, orders: Sequence[int] = (1, 2),
             quick: bool = False, on_row=None) -> CaseResult:
    """Run one case at each resolution (default: the case's own, or its
    quick ones) and order."""
    if cells is None:
        cells = case.quick_cells if quick else case.cells
    cells = sorted(set(int(n) for n in cells))
    shortened = quick and case.quick_end_time is not None
    rows = []
    for order in orders:
        measured = []
        for n in cells + ([2 * cells[-1]] if case.self_convergence and cells else []):
            setup = case.make(n, order, case.quick_end_time if shortened else None)
            row = Row(n, order)
            _measure(case, setup, row)
            measured.append(row)
        if case.self_convergence:
            # each resolution against the next finer one, which is then dropped
            for row, finer in zip(measured, measured[1:]):
                coarse = finer.final_h.reshape(-1, 2).mean(axis=1)
                row.error_h = float(np.sum(np.abs(row.final_h - coarse) * row.lengths))
                row.error_q = abs(row.peak - finer.peak)
            measured = measured[:-1]
        previous = None
        for row in measured:
            n = row.cells
            if previous is not None:
                row.order_h = _order(previous.error_h, row.error_h, previous.cells, n)
                row.order_q = _order(previous.error_q, row.error_q, previous.cells, n)
            last = n == cells[-1] and len(cells) > 1
            judged = row
            if last and case.order_over_range:
                first = measured[0]
                judged = Row(n, order, order_h=_order(first.error_h, row.error_h, first.cells, n),
                             order_q=_order(first.error_q, row.error_q, first.cells, n))
            _judge(case, row, check_order=(last and n >= case.asymptotic_cells),
                   check_steady=case.steady and order == 2 and not shortened, orders=judged)
            rows.append(row)
            if on_row is not None:
                on_row(case, row)
            previous = row
    return CaseResult(case, rows)


def _judge(case: Case, row: Row, check_order: bool, check_steady: bool, orders: Optional[Row] = None) -> None:
    orders = row if orders is None else orders
    if not row.min_height >= 0.0:
        row.problems.append(f"a height went negative ({row.min_height:.3g} m)")
    if not abs(row.continuity) <= CONTINUITY_TOLERANCE:
        row.problems.append(f"continuity error {row.continuity:.3g} of the volume")
    if case.speed_bound is not None and not row.max_speed <= case.speed_bound:
        row.problems.append(f"a speed of {row.max_speed:.3g} m/s, beyond free fall ({case.speed_bound:.3g} m/s)")
    if check_steady and not row.residual <= STEADY_RESIDUAL:
        row.problems.append(f"not steady: residual {row.residual:.3g}")
    if case.has_exact:
        p = case.min_order[row.order]
        scale = (100.0 / row.cells) ** (p if p is not None else 0.0)
        for label, error, bound in (("h", row.error_h, case.bound_h[row.order]),
                                    ("q", row.error_q, case.bound_q[row.order])):
            limit = bound * scale
            if not error <= limit:  # a NaN error fails too
                row.problems.append(f"E_{label} = {error:.3g} exceeds {limit:.3g}")
        if p is not None and check_order:
            span = " over the range" if orders is not row else ""
            for label, observed in (("h", orders.order_h), ("q", orders.order_q)):
                if label in case.orders_of and not observed >= p:
                    row.problems.append(f"order of E_{label}{span} = {observed:.2f} is below {p:g}")
    row.ok = not row.problems


def _fmt_order(p: float) -> str:
    return "    -" if math.isnan(p) else f"{p:5.2f}"


def _fmt(value: float, width: int = 9) -> str:
    return f"{'-':>{width}}" if math.isnan(value) else f"{value:{width}.2e}"


def format_header() -> str:
    """The header line of the table that ``openchannel validate`` prints."""
    return (f"{'case':<22} {'order':>5} {'cells':>5} {'steps':>7} {'L1 h (m2)':>9} {'p_h':>5} "
            f"{'L1 q(m3/s)':>10} {'p_q':>5} {'min h':>9} {'residual':>9}  result")


def format_row(case: Case, row: Row) -> str:
    """One line of that table."""
    verdict = "ok" if row.ok else "FAIL: " + "; ".join(row.problems)
    # An order measured between round-off errors means nothing.
    roundoff = not case.has_exact or case.min_order[row.order] is None
    p_h = _fmt_order(float("nan") if roundoff else row.order_h)
    p_q = _fmt_order(float("nan") if roundoff else row.order_q)
    return (f"{case.name:<22} {row.order:>5} {row.cells:>5} {row.steps:>7} {_fmt(row.error_h)} "
            f"{p_h} {_fmt(row.error_q, 10)} {p_q} {_fmt(row.min_height)} {_fmt(row.residual)}  {verdict}")
