"""The native step: `openchannel._engine` set up on a simulation's arrays.

The engine runs every per-stage pass of the model in C++ on the arrays of the
simulation's `Domain`, in place, and calls the flux module's own sweep
(`_compute_fluxes_channel_ext` of the loaded `channel_domain_ext`, from the capsule it exports) once per
stage; it has no flux of its own. Its passes, one per native function:

* ``update_derived``: h = A / b, u = (Q / b) h / (h^2 + h0) (0 where h < epsilon);
* ``reconstruct``: first order copies every centroid value to both ends (the
  bed stays a staircase); second order limits the slopes of stage w = z + h,
  height and velocity (adaptive, van Albada, minmod, van Leer or monotonized
  central, from the differences to both neighbours; an end element takes its
  one-sided slopes of stage and height while it and its neighbour are wet)
  and sets w_v = w -+ s_w dx/2, u_v = u -+ s_u dx/2 (0 where h_v < epsilon)
  and, where the stage lies above the bed at both ends, h_v = w_v - z_end
  and z_v = z_end (the bed at the element's end: its node's, or its own
  level at a step), elsewhere h_v = h -+ s_h dx/2 with |s_h dx/2| <= h and
  z_v = w_v - h_v;
* ``fill_boundaries``: the ghost state of each slot (see `boundaries`), with
  tables interpolated natively as np.interp does and a Python function's
  value handed in per stage; an outlet's from its rating (below);
* ``step_faces`` (a bed with steps): at a face between two bed levels the
  lower side's end is carried onto the higher level with its discharge and
  its energy before the sweep, and given back after it with the lower
  element's momentum completed (see "Steps of the bed" in passes.hpp and the
  numerics page);
* ``flux``: the module's sweep;
* ``face_fluxes``: the jump term J = s+ s- (h*_R - h*_L) / (s+ - s-) of the
  HLL mass flux, which the module leaves out, at every face from the
  hydrostatically reconstructed heights h* = max(z + h - max(z_L, z_R), 0),
  added to the area rate as -(J_{k+1} - J_k) / dx_k after the module's call;
  before it (``face_states``), every element end and slot gets the discharge
  h* u of its face's reconstructed height, which is what the module reads;
  a boundary that imposes an inflow sets its face's whole mass flux;
* ``lateral_sources``: each lateral inflow's rate at the stage's time
  (tables and functions as for boundaries) times its share of every element
  it feeds, added to the area rate, inflow by inflow; their total joins the
  upstream face's flux as the step's inflow;
* ``bed_slope_source`` (second order): Q' += [(g/2) h_1^2 - (g/2) h_0^2 -
  (g/2) (h_0 + h_1) (w_1 - w_0)] / dx, which cancels the flux exactly for a
  level stage, shorelines included;
* ``width_source`` and ``width_courant`` (a channel whose width is not 1
  everywhere, in place of ``bed_slope_source``): the width's completion of
  the momentum rate and its source, and the step's width factor (see
  "Channels of varying width" below);
* ``advance``: U += dt U', the finite and positivity checks (a height below
  -1e-12 times the largest is a failure, a smaller negative is set to 0),
  then semi-implicit friction q /= 1 + dt k |q_old| / h^p (see ``sources``);
  at second order a film element (wet, supercritical and thinner than its
  fall of bed) then keeps |q| <= h sqrt(2 (H_max - g (z + h))), H_max the
  largest Bernoulli head u^2/2 + g (z + h) of the element and the neighbours
  whose water flows into it before the stage (``film_heads`` and
  ``film_bound``; see "Thin films keep what gravity gives them" in
  passes.hpp and the numerics page);
* ``courant_limit``, ``boundary_fluxes``, ``volume`` (a plain sum in element
  order): the per-step diagnostics.
* ``record_gauges``: a gauge row, each quantity linear between the centroids
  around each station and the boundary faces' mass fluxes (see
  ``model.gauges``); ``run`` writes one after every step when given gauges.

``step`` chains them into one forward Euler, SSP-RK2, SSP-RK3 or four-stage
SSP-RK3 step (the Runge-Kutta steps taken again from the start when a later
stage's own Courant limit is below what the stage needs, see ``stepping``) and ``run`` into many, returning at the
target time or after a fraction of a second.

Why the face passes are what they are
=====================================

Hydrostatic reconstruction
--------------------------
The module reconstructs the height on each side of a face against the
face's bed level zmax = max(z_L, z_R),

    h* = max(z + h - zmax, 0),

and uses h* in its celerities and pressure terms, but it takes the
discharge of each side as it is given. The framework therefore gives it, at
every element end and boundary slot, the discharge h* u of the reconstructed
height. A side that the reconstruction leaves dry then carries no discharge
across the face, whatever its own depth and velocity; with the raw h u, an
element holding a film of water behind a higher dry bed would pass its full
discharge into the face although the face sees no water, and drain below
zero.

With these discharges the module's momentum flux is the HLL flux of the
reconstructed states (u Q* + g/2 h*^2 = h* u^2 + g/2 h*^2, its jump taken in
Q*), as in Audusse et al. (2004), and its correction term restores the
element's own pressure g/2 h^2 at each end.

The mass jump term
------------------
The module's mass flux is the wave-speed weighted mean of the two discharges,

    M = (s+ Q*_L - s- Q*_R) / (s+ - s-),

without the HLL jump term

    J = s+ s- (h*_R - h*_L) / (s+ - s-).

Without it the mass equation has no numerical dissipation (a height jump
with equal discharges is invisible to it) and a dam break does not converge.
The framework adds the divergence of J to the area rate, so that the mass
flux is the complete HLL flux M + J of the reconstructed states. J vanishes
for water at rest (h*_L = h*_R), at a wall (mirror states) and where the
module treats a face as degenerate (s+ - s- < epsilon).

Positivity
----------
Write F = M + J at a face and take the element on its left. The part of F
that depends on the element's own state is s+ h*_L (u_L - s-) / (s+ - s-),
which lies between 0 and s+ h*_L, because s- <= u_L - c_L <= u_L <= s+.
The part from the right state is |s-| h*_R (s+ - u_R) / (s+ - s-) >= 0,
water coming in. So in one forward Euler stage an element loses at most
dt (s_1 h*_1 + s_0 h*_0) / dx, with s_k the largest wave speed at end k and
h*_k <= h_k its end's vertex height. When the vertex heights are
non-negative and average to the element's height h (the reconstruction
guarantees both), the new height stays non-negative whenever

    dt * max(s) / dx <= 1/2,

the bound that the time stepping keeps at every stage (see ``stepping``).

Discharge boundaries
--------------------
A boundary that brings in a discharge sets the complete mass flux through
its face to that discharge, so that what enters is exactly what is asked
for, at every stage and at steady state; the momentum flux through the face
stays the module's, from the boundary's ghost state. An outflow discharge
acts through the ghost state only, which the positivity argument above
covers.

Channels of varying width
-------------------------
The conserved quantities are A = b h and Q = b q, in a rectangular channel
of width b: b_k in element k (the mean of its nodes, or its own value), b_f
at face f (the node's width, or the narrower of two elements of their own
widths). The face fluxes must be those of A and Q, b_f times the flux per
unit width of the face's reconstructed states. The module's flux is linear
in the discharges it is given and multiplies the pressure only at end 0, by
the ends' ``width``. So every end and slot gets the discharge b_f h* u and
the width b_f of its face: the module's mass flux is then b_f M, its
momentum flux through end 0 b_f F, and through end 1 b_f F less
(b_f - 1) P_f, with P_f = (s+ g/2 h*_L^2 - s- g/2 h*_R^2) / (s+ - s-) the
HLL mean of the face's pressures; its correction term is the per-unit one.
The engine adds b_f J to the mass flux and, to the momentum rate of element
k between faces L and R,

    [(b_R - 1)(g/2 h*_{k,1}^2 - P_R) - (b_L - 1) g/2 h*_{k,0}^2
     + g/2 h_1^2 - g/2 h_0^2 - g/2 b_k (h_0 + h_1)(w_1 - w_0)] / dx

(the last line at second order only), which makes the rate
-(b_R F_R - b_L F_L) / dx plus the source

    [b_R g/2 h*_{k,1}^2 - b_L g/2 h*_{k,0}^2 - g b_k (h_0 + h_1)/2 (w_1 - w_0)] / dx,

the integral of g/2 h^2 db/dx - g A dz/dx over the element: consistent
(it is d(b g h^2/2)/dx - g b h dw/dx), and for still water (w_1 = w_0, the
same h* on both sides of a face, nothing at a dry end) equal to the flux's
pressure difference, so still water stays still over any bed and width,
shorelines included. Mass is conservative, the face fluxes being single
valued; a boundary's imposed flux per unit width becomes b_f times it.
Positivity: an element loses at most dt (s_R b_R h_1 + s_L b_L h_0) / dx
<= 2 dt s max(b_L, b_R) h_k / dx while it holds b_k h_k, so the step keeps

    dt * max(s) / dx <= rho_k / 2,   rho_k = min(1, b_k / max(b_L, b_R)),

the module's limit times rho_k (``width_courant``; 1 for a constant width).
A constant width b gives b times the fluxes and rates of the unit width,
and so its heights and velocities to round-off. Friction acts on q:
Q /= 1 + dt k (|Q_old| / b) / h^p with h = A / b. A width of 1 everywhere
takes the passes per unit width, bit for bit as before.

Rating outlets
--------------
An outlet (``Rating``, ``NormalDepth``, ``CriticalDepth``) relates the
outflow per unit width to the water at the end, q = R(x), x the depth (or
stage) there; R does not decrease. In subcritical flow one characteristic
enters the channel through the end, so the boundary may impose one relation,
and the other comes from inside: with v = n u the outward velocity and
c = sqrt(g h), the inside end sends the Riemann invariant J = v + 2c out.
The ghost is the state on that invariant,

    v_b = J - 2 sqrt(g h_b),

that satisfies the rating, f(h_b) = h_b v_b - R(h_b) = 0. Along the
invariant the outflow h (J - 2 sqrt(g h)) rises from 0 to its largest value
at the critical depth h* = J^2 / (9 g), where v = c = J / 3, and falls on
the subcritical branch h > h* to 0 at h = J^2 / (4 g). As R does not fall,
f decreases strictly on [h*, J^2 / (4 g)], where f(J^2 / (4 g)) <= 0:

* when f(h*) > 0 the root there is unique and is the ghost depth, found by
  Newton's method from the inside depth, each step kept inside the bracket
  that the signs of f have narrowed (a bisection otherwise), until a step
  changes h by at most 1e-14 h;
* when f(h*) <= 0 the rating asks for more than any state on the invariant
  can carry: the outlet is a control, and the ghost is the critical state
  h*, v = J / 3 (a free overfall, R = sqrt(g) h^(3/2), has f(h*) = 0
  exactly, and Froude 1 at the end).

A supercritical outflow (v >= c) has no incoming characteristic: the
ghost copies the inside and the rating is not imposed. Water entering
supercritically (v <= -c) would need two outside values that an outlet does
not have; it gets the rating's outflow at the inside depth. A dry end
passes nothing. An outlet imposes no mass flux of its own, so the
positivity argument above covers it. At a steady state the ghost carries
the discharge that the channel delivers and lies on the rating to
round-off; the end's depth converges to the rating's depth for that
discharge as the mesh is refined.

Lateral inflows
---------------
A lateral inflow adds r(t) * share_k to element k's area rate: share_k is
1/dx_k for the element holding a point inflow (r in m^2/s per unit width)
and overlap_k/dx_k along a reach (r in m^2/s per metre). The volume an
element gains per unit rate, dx_k share_k, adds up to the reach's length
within the channel (1 for a point), which is what the inflow diagnostic
counts, so the continuity error stays at round-off. The water enters with no
velocity along the channel: it brings no momentum, and the discharge rate
has no lateral term. The rates are never negative, so they cannot make a
height negative. In a channel whose width varies (or is not 1) an inflow per unit
width brings b_k times it into element k (``lateral_shares``), as every
discharge q does.

The limiter
-----------
Why van Albada underneath: minmod's choice between the two one-sided
differences is not differentiable where they are equal in size, and in a
steady flow the explicit iteration can cycle for ever between them (seen in
long friction channels); van Albada's limiter is smooth there and lets a run
settle to a steady state to round-off.

Why not a sharper limiter alone: the limiters that resolve moving fronts
better (van Leer, monotonized central, superbee, Koren's) take twice the
smaller difference where one difference is much smaller than the other
(slope ~ 2 min(|d-|, |d+|)), van Albada and minmod only once. Where a
sloping reach meets a flat one (the foot of a bump) and in a standing
hydraulic jump, the explicit iteration then keeps cycling at 1e-6 to 1e-1
instead of settling; the same happens to every limiter tried that is
steeper than van Albada at either end (smooth ones included).

The default, ``adaptive``, keeps van Albada's steady states and smooth
waves, and sharpens moving fronts. A step's first stage uses van Albada. Its
later stages (RK2's second, RK3's second and third, SSPRK43's last three)
move every slope of w, h and u towards superbee's,

    s = s_va + omega (s_sb - s_va),   omega = omega_R theta,
    omega_R = R^2 / (R^2 + D),
    R^2 = the largest R_j^2, D = the largest (1/16) g h_j (d-^2 + d+^2)
          of j = k - 2 .. k + 2 (not the end elements),
    theta_k = |d+ - d-| / (|d-| + |d+|)  (0 where both are 0, and at
              the end elements), then theta = the largest theta_j of
              j = k - 2 .. k + 2,

with R_j element j's rate of height dh/dt (dA/dt over the width) in the
step's first stage and d-, d+ its stage's centroid differences to both
neighbours. Both terms of omega_R are taken over theta's window: an
element's own gradient term vanishes at an extremum of the stage (the crest
just past a standing jump, where theta is 1), and with it any small rate
took superbee's slopes there, so that the later stages could cancel the
first stage's rate over a step without either vanishing: a state the step
keeps for ever but that is not steady (MacDonald's channel with a weak jump
froze so at N = 100 and cycled at N = 200). Over the window the jump's
gradient stays in D.

omega_R says whether the water moves: a front moving at speed S has R ~ S
|grad w| and d-^2 + d+^2 ~ 2 |grad w|^2, so omega_R ~ S^2 / (S^2 + c^2 /
8), and 0 where the water is at rest. Near a steady state R -> 0 and omega
vanishes quadratically, so the scheme and its linearisation are van
Albada's: it has van Albada's steady states and reaches them (every steady
validation case to round-off, N up to 800).

theta says whether the stage has a front there: it is ~1 in the element
next to a jump or a kink of the stage (one difference much larger than the
other) and O(dx) where the stage is smooth (|d+ - d-| ~ dx |w''| against
2 |w'|); it is 0 on an exactly planar surface. The window of five
elements gives the middle of a captured jump, which has two large
differences of one sign, its neighbours' ~1. Without theta, omega_R alone is large wherever the water
moves (a flood wave, a sloshing bowl), and superbee then steepens smooth
profiles too: on Thacker's bowl at N = 800 the error was 1.44 times van
Albada's in h and 2.3 times in q, and a smooth flood hydrograph differed
from van Albada's run by 5 to 7 % of its error; with theta Thacker's errors
are 1.10 and 1.31 times van Albada's (the rest comes from sharpening at
the two moving shorelines, where the stage has a kink), and the flood
hydrograph is van Albada's to 0.1 % of its error.

Sound on the rest too: each slope lies between two total-variation-
diminishing slopes, of the same sign and at most twice the smaller
difference, so it is one as well; the reconstruction keeps its form, so the
vertex heights stay non-negative and average to h, and the positivity
argument above holds at every stage; a level stage has zero differences,
so omega = 0 and the lake at rest stays exact. The weight uses only the
state at the start of the stage and the step's first rates, so a run split
at any step gives the same bits. Cost: with euler there is no later stage
and the limiter is van Albada's; with rk2, rk3 and ssprk43 the later stages take one
more pass over the elements (the sensor) and a few flops per slope: a whole
rk3 dam-break run at N = 10000 takes 1.17 times as long as with van Albada
(1.08 times without the sensor).

Why superbee, and why a third-order scheme by default: on the wet dam break
at N = 1000 the adaptive limiter gives L1(h) 1.41e-6 with rk3 (1.44e-6
before its weight took the window; van Albada: 2.00e-6;
PyClaw's classic solver, Roe, minmod wave limiter, Courant 0.9: 1.46e-6);
with rk2 only one stage is sharpened and it stays above PyClaw's. rk3 takes
1.5 times rk2's flux evaluations per step; a whole dam-break run takes 1.2
to 1.35 times as long.
ssprk43, the default (four stages of dt / 2 at cfl 0.9, three of them
sharpened; the weight uses rates, not the stage's dt, so it carries over
unchanged), takes about 0.65 times rk3's time and gives 1.38e-6 (1.41e-6
before the window). Its L1 error moved by a few per cent, up and down, with
cfl (1.46e-6 at 0.98, 1.41e-6 at 0.9, 1.46e-6 at 0.8, before the window):
where the captured bore lands in its cell, not a trend.
"""

from __future__ import annotations

import os

import numpy as np

import channel_domain_ext

from . import _engine
from ._numbers import plain

__all__ = ["LIMITERS", "SCHEMES", "StepError", "choose_threads", "face_sweep", "flux_sweep", "make_engine", "series_form", "boundary_form", "condition",
           "structure_discharge", "rating_form", "lateral_forms", "lateral_shares",
           "boundary_error", "engine_settings", "Faces"]

# Every code and constant the engine shares with the framework, as the
# engine states them (``_engine.CODES``).
_CODES = _engine.CODES

#: Slope limiters by name, with the engine's code (see ``reconstruct`` above).
LIMITERS = {"minmod": _CODES["LIMITER_MINMOD"], "vanleer": _CODES["LIMITER_VANLEER"],
            "van_leer": _CODES["LIMITER_VANLEER"], "van-leer": _CODES["LIMITER_VANLEER"],
            "mc": _CODES["LIMITER_MC"], "vanalbada": _CODES["LIMITER_VANALBADA"],
            "van_albada": _CODES["LIMITER_VANALBADA"], "van-albada": _CODES["LIMITER_VANALBADA"],
            "adaptive": _CODES["LIMITER_ADAPTIVE"]}

#: Time-stepping schemes by name, with the engine's code (for euler and the
#: Runge-Kutta schemes also the number of flux evaluations of a step;
#: hancock takes one).
SCHEMES = {"euler": _CODES["SCHEME_EULER"], "rk2": _CODES["SCHEME_RK2"], "rk3": _CODES["SCHEME_RK3"],
           "ssprk43": _CODES["SCHEME_SSPRK43"], "hancock": _CODES["SCHEME_HANCOCK"]}

#: The engine's code of each friction law, by the exponents (m, p) of its
#: rate dq/dt = -k |q|^m q / h^p: Manning's (1, 7/3), the square laws' (1, 2)
#: and the linear law's (0, 1).
FRICTION_CODES = {"manning": _CODES["FRICTION_MANNING"], "chezy": _CODES["FRICTION_SQUARE"],
                  "darcy": _CODES["FRICTION_SQUARE"], "linear": _CODES["FRICTION_LINEAR"]}

#: How often a step is taken again with a smaller dt before giving up.
MAX_RETRIES = 50

#: An RK3 or SSPRK43 step taken again takes this fraction of the limit its
#: later stage undercut.
RK3_RETRY = _CODES["RK3_RETRY"]

#: A height below -NEGATIVE_TOLERANCE times the largest before an update
#: fails the step; a smaller negative one is round-off and is set to 0.
NEGATIVE_TOLERANCE = _CODES["NEGATIVE_TOLERANCE"]

# The engine's kinds of boundaries and of values in time.
REFLECTIVE, TRANSMISSIVE, STAGE, DISCHARGE, EXTERNAL, RATING = (
    _CODES["BOUNDARY_" + k] for k in ("REFLECTIVE", "TRANSMISSIVE", "STAGE", "DISCHARGE", "EXTERNAL", "RATING"))
POWER_RATING, TABLE_RATING = _CODES["RATING_POWER"], _CODES["RATING_TABLE"]
NONE, CONSTANT, TABLE, GIVEN = (_CODES["SERIES_" + k] for k in ("NONE", "CONSTANT", "TABLE", "GIVEN"))

# The engine's kinds of structures, and the parameters of their laws.
WEIR, CULVERT = _CODES["STRUCTURE_WEIR"], _CODES["STRUCTURE_CULVERT"]
STRUCTURE_PARAMETERS = _CODES["STRUCTURE_PARAMETERS"]


def structure_discharge(kind: int, params: tuple, g: float, left: float, right: float) -> float:
    """A structure's discharge (m^3/s) in its reach's direction from the
    stages ``left`` and ``right`` of it: the engine's law of ``kind`` with
    its ``params`` (see ``structure_form``), the one the step applies."""
    return _engine.structure_discharge(kind, params, g, left, right)

# What went wrong in a step, by the engine's code.
(FLUX_STEP, NONFINITE_HEIGHT, NONFINITE_DISCHARGE, NEGATIVE_HEIGHT, NEGATIVE_DEPTH, NO_STABLE_STEP,
 UNBALANCED_JUNCTION, EMPTIED_JUNCTION) = (
    _CODES[k] for k in ("FLUX_STEP", "NONFINITE_HEIGHT", "NONFINITE_DISCHARGE", "NEGATIVE_HEIGHT",
                        "NEGATIVE_DEPTH", "NO_STABLE_STEP", "UNBALANCED_JUNCTION", "EMPTIED_JUNCTION"))

#: The engine's arrays by name (element type, entries per element and per
#: part, written), its settings by name and the columns of a step's record.
ARRAYS = _engine.ARRAYS
SETTINGS = tuple(name for name, _ in _engine.SETTINGS)
RECORD = _engine.RECORD

#: A native pass found a non-finite value, a negative height or a bad
#: boundary value; `Simulation` turns it into `SimulationError` or `ValueError`.
StepError = _engine.StepError

def flux_sweep():
    """The flux module's exported sweep: the capsule that `channel_domain_ext`
    exports for native callers, which the engine checks by its name and
    version."""
    return channel_domain_ext._sweep


def face_sweep():
    """The flux module's sweep over the faces of a chain of elements: the
    capsule ``channel_domain_ext._faces.v1``, which forms each face's flux
    once and gives the element sweep's results bit for bit. The engine uses
    it on every part whose elements form a chain."""
    return channel_domain_ext._faces


#: Below this many elements a step runs on the calling thread alone: its
#: blocks are too few and too short to pay for waking other threads.
AUTO_THREADS_CELLS = 8_192
#: The most threads the automatic choice takes, and the elements it gives
#: each (four blocks of the sweep, so that the blocks share out evenly): a
#: step waits for its slowest thread six times, and on a shared machine more
#: threads meet more stragglers.
AUTO_THREADS_MAX = 8
AUTO_CELLS_PER_THREAD = 2_048
#: Elements per block of the threaded sweep (src/engine/threads.hpp).
SWEEP_BLOCK = 512


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def choose_threads(cells: int, threads=None) -> int:
    """The threads a step of a mesh of ``cells`` elements (its passes and
    the flux module's sweep) runs on: ``threads`` if given (a whole number >= 1), else the environment
    variable OPENCHANNEL_THREADS if set, else the mesh's own choice: one thread
    below AUTO_THREADS_CELLS elements, above it one per AUTO_CELLS_PER_THREAD
    elements, at most AUTO_THREADS_MAX and the cores available. The results
    are the same, bit for bit, on any number of threads."""
    source = "threads"
    if threads is None:
        env = os.environ.get("OPENCHANNEL_THREADS", "").strip()
        if env and env != "auto":
            threads, source = env, "OPENCHANNEL_THREADS"
    if threads is None or threads == "auto":
        if cells < AUTO_THREADS_CELLS:
            return 1
        return max(1, min(AUTO_THREADS_MAX, available_cores(), cells // AUTO_CELLS_PER_THREAD))
    try:
        if isinstance(threads, (bool, float)):
            raise ValueError
        n = int(threads)
    except (TypeError, ValueError):
        raise ValueError(f"{source} must be a whole number >= 1 or 'auto', got {plain(threads)}") from None
    if n < 1:
        raise ValueError(f"{source} must be a whole number >= 1 or 'auto', got {plain(threads)}")
    return n


def series_form(series) -> tuple:
    """(kind, value, times, values) of a `TimeSeries` (or None) for the engine."""
    if series is None:
        return (NONE, 0.0, None, None)
    if series.kind == "constant":
        return (CONSTANT, series.constant, None, None)
    if series.kind == "table":
        return (TABLE, 0.0, series.times, series.values)
    return (GIVEN, 0.0, None, None)


def boundary_form(boundary) -> tuple:
    """(kind, is_depth, value series, level series) of a boundary for the engine.

    A boundary of another class than the four built-in ones is EXTERNAL: the
    framework fills its slot from its own ``ghost`` method."""
    kind = _NATIVE_KINDS.get(type(boundary), EXTERNAL)
    if kind == RATING:
        return (kind, boundary.is_depth, series_form(None), series_form(None), rating_form(boundary))
    if kind == STAGE:
        return (kind, boundary.is_depth, series_form(boundary.level), series_form(None))
    if kind == DISCHARGE:
        return (kind, boundary.is_depth, series_form(boundary.discharge), series_form(boundary.level))
    return (kind, False, series_form(None), series_form(None))


def rating_form(rating) -> tuple:
    """(form, a, b, h0, root_g, levels, discharges) of a rating outlet for the engine."""
    if rating.form == "table":
        return (TABLE_RATING, 0.0, 0.0, 0.0, False, rating.levels, rating.discharges)
    if getattr(rating, "per_gravity", False):
        raise ValueError(f"{rating!r}: its rating needs gravity; give the outlet its g first (with_gravity)")
    return (POWER_RATING, rating.a, rating.b, rating.h0, rating.root_g, None, None,
            float(getattr(rating, "radius_width", 0.0)))


def lateral_forms(laterals, nodes, widths=None) -> tuple:
    """(first element, shares, length, series form) of each lateral inflow
    for the engine, from its ``lateral_shares`` and its ``series``."""
    return tuple((*lateral_shares(lateral, nodes, widths), series_form(lateral.series)) for lateral in laterals)


def lateral_shares(lateral, nodes, widths=None) -> tuple:
    """(first element, shares, length) of a lateral inflow: its own
    ``shares(nodes)`` in a channel per unit width, and in a channel of
    element widths ``widths`` (not all 1) each share times its element's
    width b_k and the length sum(share b_k dx_k) in element order: an inflow
    per unit width brings b_k times it into element k, as a discharge q at
    a boundary brings b_f q."""
    first, shares, length = lateral.shares(nodes)
    if widths is None or np.all(np.asarray(widths) == 1.0):
        return first, shares, length
    b = np.asarray(widths, dtype=np.float64)[first:first + shares.size]
    dx = np.diff(np.asarray(nodes, dtype=np.float64))[first:first + shares.size]
    shares = shares * b
    length = 0.0
    for v in (shares * dx).tolist():
        length += v
    return first, shares, length


# The boundary classes that the engine fills natively, by class: the
# boundaries module registers its own (the engine imports no model module).
_NATIVE_KINDS: dict = {}


def register_native(classes: dict) -> None:
    """Register boundary classes the engine fills natively: {class: kind}
    with a kind among REFLECTIVE, TRANSMISSIVE, STAGE, DISCHARGE and RATING. A
    subclass is not covered: it fills its slot from its own ``ghost``."""
    _NATIVE_KINDS.update(classes)


def condition(boundary, inside, slot: int, t: float, g: float):
    """The engine's ghost state (z, h, q, u) of a built-in boundary, with its
    values taken at time t, and the mass flux it imposes (or None)."""
    if getattr(boundary, "per_gravity", False):
        boundary = boundary.with_gravity(g)
    kind, is_depth, value, level, *curve = boundary_form(boundary)
    series = (boundary.discharge, boundary.level) if kind == DISCHARGE else (getattr(boundary, "level", None), None)
    now = []
    for form, values in zip((value, level), series):
        now += [GIVEN, values(t)] if form[0] in (TABLE, GIVEN) else [form[0], form[1]]
    try:
        return _engine.ghost(kind, is_depth, *now, tuple(float(v) for v in inside), slot, t, g, *curve)
    except StepError as e:
        raise boundary_error(e) from None


def boundary_error(e: "StepError") -> ValueError:
    """The ValueError of a stage boundary given a negative depth."""
    _, _, value, time, _ = e.args
    return ValueError(f"Stage boundary: depth {plain(value)} at t = {plain(time)} is negative")


def engine_settings(g, epsilon, h0, cfl, order, limiter, scheme, law, radius: str = "wide") -> dict:
    """The engine's settings by name: the module's (g, epsilon, h0, CFL),
    the order, the limiter's, scheme's and friction law's codes, the
    retries, and whether friction takes the rectangle's hydraulic radius
    A / P (``radius="hydraulic"``) rather than the depth (``"wide"``)."""
    return dict(zip(SETTINGS, (float(g), float(epsilon), float(h0), float(cfl), int(order), LIMITERS[limiter],
                               SCHEMES[scheme],
                               FRICTION_CODES[law],
                               MAX_RETRIES, int(radius == "hydraulic"))))


def make_engine(layout, settings: tuple, *, boundaries=None, topology=None) -> "_engine.Engine":
    """An Engine on the arrays of `layout` (a ``model.layout.Layout``): a
    single channel's with its two boundary forms, or with a topology (its
    parts' boundaries, junctions and structures; see the Engine)."""
    if topology is None:
        up, down = boundaries
        return _engine.Engine(layout.arrays(), settings, flux_sweep(), up, down, faces=face_sweep())
    return _engine.Engine(layout.arrays(), settings, flux_sweep(), topology=topology, faces=face_sweep())


class Faces:
    """The engine's arrays per face (0 to N, positive in +x): ``flux``, the
    complete mass flux of the last evaluation, and ``jump``, its HLL jump term."""

    def __init__(self, scratch: dict) -> None:
        self.flux = scratch["face_flux"]
        self.jump = scratch["jump"]
