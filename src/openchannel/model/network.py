"""River networks: reaches joined at junctions, with weirs and culverts.

A network is a set of reaches, each a chain of line elements with its own
nodes, bed, friction, width and lateral inflows, whose ends either carry a
boundary or meet other reach ends at a junction. A network is stepped as a
single channel is, by the engine's native loop, on one model (see
``layout``): every reach is a part, a chain of elements between two slots,
and a structure cuts its reach into a part on either side of it. A single
channel is a network of one reach; a `Network` of one reach and the same
`Simulation` give the same bits.

Every stage fills all slots: boundary slots from their `Boundary` (as a
channel's), junction slots from the junction's level, structure slots from
the structure's discharge; the faces, the module's sweep, the completion of
the mass fluxes, the sources, the update and friction are the channel's, part
by part.

Widths
------
A reach's width b may vary along it as a channel's does (``Reach.width``
takes any form that `Simulation` takes). The model carries A = b h and
Q = b q per element; each face's mass flux is b_f times the flux per unit
width, so that junctions and structures exchange discharges (m^3/s).

Junctions
---------
A junction holds one water level eta that all its reach ends share, and a
storage area S >= 0 (m^2, the plan area of a pond or of the confluence
itself). Each joined end's slot gets the ghost state of a stage boundary at
level eta: the height eta - z_end over the end's own bed and the velocity
that keeps the reach's outgoing Riemann invariant u -+ 2 sqrt(g h) (an end
flowing supercritically out of the reach into the junction keeps its own
state, so the level has no effect there; one flowing supercritically out of
the junction into the reach keeps its velocity). The face between the end
and its slot then has the complete HLL mass flux F_r of the other faces.

* With storage, S d eta / dt = sum_r sigma_r F_r (sigma_r = +1 at a
  reach end, -1 at a reach start, F_r the face's discharge): the junction's
  volume V = S (eta - z_j) above its lowest end bed z_j is a state of its
  own, advanced by the same stages as the elements, and it must stay
  non-negative. The step is also held to 0.5 CFL S / sum_r b_r s_r, with s_r
  the largest wave speed of the end's face, the Courant limit of a cell of
  that plan area.
* Without storage, eta is solved at every stage so that the fluxes balance,
  sum_r sigma_r F_r(eta) = 0 (the sum does not increase with eta; a
  bracketed regula falsi with Illinois' rule). What remains of the sum
  after the solve, round-off, is taken off the end face with the largest
  flux: its flux is minus the sum of the others', so the face fluxes
  balance exactly.

In both cases what leaves the reaches through their end faces is what the
junction stores, to round-off. Limits: the junction has no momentum of its
own (the level is common; the angles of the joining reaches and the losses
of a real confluence are not modelled), and without storage a junction
whose inflows cannot be balanced by any level (all of them supercritical
into it and no outflow) cannot be solved: give it a storage.

Structures
----------
A structure sits at an interior node of a reach, between the elements on
either side, and replaces the face's flux by its discharge Q (positive in
the reach's direction, from the side with the higher level), computed from
the stages w = z + h of the two elements:

* ``Weir``: crest level z_c, crest width L, heads H_1 = w_up - z_c and
  H_2 = max(w_down - z_c, 0). Free flow Q_f = C L H_1^{3/2} with
  C = Cd (2/3)^{3/2} sqrt(g) (broad crest, critical depth on the crest;
  Cd 1 by default) or C = Cd (2/3) sqrt(2 g) (sharp crest, Cd 0.62);
  submerged flow by Villemonte's rule Q = Q_f (1 - (H_2 / H_1)^{3/2})^0.385.
* ``Culvert``: a box barrel of width B, height D and length L_b at invert
  z_c, with Manning's n and entrance and exit losses K_e, K_x. The
  discharge is the smaller of inlet control (a critical-depth weir over the
  inlet sill, B sqrt(g) (2 H_1 / 3)^{3/2}, or once the inlet is submerged
  the orifice Cd B D sqrt(2 g (H_1 - D/2)), whichever is smaller) and
  outlet control while the tail water covers the invert (the barrel law
  Q = A sqrt(2 g (w_up - w_down) / (K_e + K_x + 2 g n^2 L_b / R^{4/3})),
  with A and R the barrel's section filled to the mean of the two depths
  over the invert, at most D).

Both structures pass flow in either direction. Both cut faces carry Q, so
what leaves one element enters the other exactly. Explicit steps would
overshoot where Q changes steeply with the levels (Villemonte's rule has an
infinite slope at equal levels), so within a stage of length dt the
transfer is held twice. First, before the fluxes, to
|Q| dt <= (|w_up - w_down| + dt (Q_up+ / P_up + Q_down+ / P_down)) P_up P_down / (P_up + P_down),
with P = b dx the elements' plan areas and Q+ the part of each element's
own discharge in the structure's direction (the reach that feeds the
upstream element and drains the downstream one), and to half of the
upstream element's volume; the slots' momentum uses the discharge so held
with the last stage's dt. Second, once every flux of the two elements is
known, to what leaves their two levels equal at the end of the stage. Near
equal levels Villemonte's Q grows like (w_up - w_down)^0.385, and the holds
are what keep a drowned structure from oscillating; in a steady flow
through the structure neither binds, so it passes its rating's discharge
whatever dt. Momentum: each
side's slot holds that side's own bed and height and the velocity
2 u_s - u, with u_s = (Q / b_f) / h, the mirror state of a wall moving at
u_s, so the face's momentum flux is the side's own pressure plus the
momentum the structure's discharge carries through the face at that side's
velocity; the difference between the two sides is the force on the
structure (momentum is not conserved across it, as it is not across a real
weir or culvert). A structure at rest (Q = 0) is a wall.

The engine solves the junctions and the structure laws inside its stages
(src/engine/network.cpp).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from numbers import Integral
from typing import Callable, Mapping, Optional, Sequence

import numpy as np

from .._names import require_name
from .._numbers import is_number, plain
from .. import engine as _native
from ..engine import StepError
from .arguments import _field, _positive, numerical_settings
from .bed import Bed
from .boundaries import make_boundary
from .envelope import Envelope
from .gauges import GAUGE_QUANTITIES, GaugePlan, GaugeRecorder, GaugeTable, plan_gauges
from .given import StageValues
from .lateral import make_laterals
from .layout import Layout, Part, WidthSlice as _WidthSlice
from .mesh import Mesh
from .result import DEFAULT_MAX_STEPS, Diagnostics, SectionQuantities, SimulationError, StepLog  # noqa: F401
from .run import check_run, run_model
from .simulation import Simulation, _per_unit, engine_error, friction_radius
from .sources import FRICTION_LAWS, Friction
from .stepping import StepInfo
from .structures import STRUCTURES, Culvert, Weir, _Structure, interior_node, structure_form  # noqa: F401
from .widths import Width
from .channel_sections import _totals, channel_sections, section_boundary
from .sections import _LAW_CODES, PackedSections, _three

__all__ = ["Reach", "Junction", "Weir", "Culvert", "NetworkMesh", "Network", "NetworkResult", "ReachResult"]

_ENDS = {"start": 0, "upstream": 0, "end": 1, "downstream": 1}


def _finite(value, what: str) -> float:
    if not is_number(value) or not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number, got {plain(value)}")
    return float(value)


# ---- the parts of a network -------------------------------------------------

class Reach:
    """One reach: a chain of elements from its start (node 0) to its end.

    ``nodes`` are the node coordinates along the reach (its own chainage,
    strictly increasing), or give ``length`` and ``cells`` for a uniform
    mesh. ``bed`` is a number, a function of x, the node values, the
    element values (flat elements, steps at the nodes) or the (N, 2)
    element end values, as for `Simulation`;
    ``depth`` or ``stage`` (exactly one) and ``discharge`` or ``velocity``
    (at most one) the initial state per unit width, as for `Simulation`;
    ``manning``, ``chezy``, ``darcy`` or ``linear`` the friction (every
    reach of a network by the same law); ``width`` the reach's
    width b (m) in any form `Simulation` takes (a number, a function of x,
    node or element values, a table). ``upstream`` and ``downstream`` are
    boundaries of ends that no junction joins (default: a wall);
    ``lateral`` the reach's lateral inflows (``PointInflow``,
    ``ReachInflow`` or their mappings, at chainages along the reach).
    ``section`` (one shape along the reach, on ``bed``) or ``sections``
    (``[(x, CrossSection), ...]`` at chainages along the reach, the bed their
    lowest point) make it a reach of cross sections, as for `Simulation`:
    ``discharge`` is then Q (m^3/s), boundaries take ``Discharge(Q=...)``
    and friction the sections' conveyance. A network takes sections on
    every reach or on none.
    """

    def __init__(self, name: str, nodes=None, bed=0.0, *, length=None, cells=None, start: float = 0.0,
                 depth=None, stage=None, discharge=None, velocity=None, manning=None, chezy=None,
                 darcy=None, linear=None, width=1.0, upstream=None, downstream=None, lateral=None,
                 section=None, sections=None) -> None:
        self.name = require_name(name, "a reach's name")
        what = f"reach {name!r}"
        if nodes is None:
            if length is None or cells is None:
                raise ValueError(f"{what}: give its nodes, or its length and cells")
            if isinstance(cells, bool) or not isinstance(cells, (Integral, np.integer)) or cells < 1:
                raise ValueError(f"{what}: cells must be a positive integer, got {plain(cells)}")
            length = _positive(length, f"{what}: length")
            nodes = _finite(start, f"{what}: start") + np.linspace(0.0, length, int(cells) + 1)
        elif length is not None or cells is not None:
            raise ValueError(f"{what}: give its nodes, or its length and cells, not both")
        if isinstance(nodes, (str, bytes)) or np.asarray(nodes).dtype.kind not in "iuf":
            raise ValueError(f"{what}: nodes must be numbers, got {plain(nodes)}")
        x = np.array(nodes, dtype=np.float64)
        if x.ndim != 1 or x.size < 2 or not np.all(np.isfinite(x)) or not np.all(np.diff(x) > 0.0):
            raise ValueError(f"{what}: nodes must be at least 2 finite, strictly increasing coordinates")
        self.nodes = x
        self.centroids = 0.5 * (x[:-1] + x[1:])
        self.lengths = np.diff(x)
        self.bed_profile = Bed.on(x, bed, f"{what}: bed")
        if (section is not None or sections is not None) and self.bed_profile.steps:
            raise ValueError(f"{what}: a reach of sections takes a bed without steps")
        try:
            #: The reach's cross sections (``ChannelSections``), or None for a rectangle.
            self.channel_sections = channel_sections(x, section, sections, self.bed_profile.nodes)
        except ValueError as e:
            raise ValueError(f"{what}: {e}") from None
        cs = self.channel_sections
        if cs is not None:
            if not (isinstance(width, (int, float)) and float(width) == 1.0):
                raise ValueError(f"{what}: a reach of sections takes its widths from them: leave out width=")
            if sections is not None and not (isinstance(bed, (int, float)) and float(bed) == 0.0):
                raise ValueError(f"{what}: with sections= the bed is the sections' lowest point: leave out bed=")
            self.bed_profile = Bed.on(x, cs.bed_nodes, f"{what}: bed")
        self.bed_ends = self.bed_profile.ends
        self.bed_nodes = self.bed_profile.node_levels()
        zc = self.bed_profile.elements
        self.bed = zc
        if (depth is None) == (stage is None):
            raise ValueError(f"{what}: give the initial water as exactly one of depth or stage")
        if depth is not None:
            h = _field(depth, self.centroids, f"{what}: initial depth", allow_negative=False)
        else:
            h = np.maximum(_field(stage, self.centroids, f"{what}: initial stage") - zc, 0.0)
        if discharge is not None and velocity is not None:
            raise ValueError(f"{what}: give at most one of discharge or velocity")
        if velocity is not None:
            u = _field(velocity, self.centroids, f"{what}: initial velocity")
            q = (h if cs is None else cs.area(h)) * u
        else:
            q = _field(0.0 if discharge is None else discharge, self.centroids, f"{what}: initial discharge")
        self.depth, self.discharge = h, q
        given = {law: v for law, v in (("manning", manning), ("chezy", chezy), ("darcy", darcy),
                                       ("linear", linear)) if v is not None}
        if len(given) > 1:
            raise ValueError(f"{what}: give at most one friction law, got {', '.join(given)}")
        self.friction_law, value = next(iter(given.items()), (None, 0.0))
        law = self.friction_law or "manning"
        self.friction = _field(value, self.centroids, f"{what}: {law} {FRICTION_LAWS[law][2]}",
                               allow_negative=False)
        if law == "chezy" and not np.all(self.friction > 0.0):
            raise ValueError(f"{what}: a Chezy C must be positive")
        try:
            self.widths = Width.on(Mesh(x), width)
        except ValueError as e:
            raise ValueError(f"{what}: {e}") from None
        b = self.widths.constant
        self.width = b if b is not None else self.widths.elements.copy()
        self.boundaries = [None if b is None else make_boundary(b) for b in (upstream, downstream)]
        self.lateral = make_laterals(lateral)
        self._lateral_forms = _native.lateral_forms(self.lateral, x, self.widths.elements)

    @property
    def size(self) -> int:
        """Number of elements of the reach."""
        return self.lengths.size

    def element_widths(self) -> np.ndarray:
        """The width b of each element (m): what turns the reach's unit
        discharges into discharges and its heights into volumes."""
        return self.widths.elements

    def node_index(self, x: float, what: str) -> int:
        """The interior node at (or nearest to) chainage x."""
        return interior_node(self.nodes, x, what, f"reach {self.name!r}")

    def __repr__(self) -> str:
        return f"Reach({self.name!r}, {self.size} elements on [{self.nodes[0]:g}, {self.nodes[-1]:g}])"


def _end(given, what: str) -> tuple:
    """(reach name, 0 for the start or 1 for the end) from "name:end" or a pair."""
    if isinstance(given, str):
        name, sep, which = given.rpartition(":")
        if not sep:
            raise ValueError(f"{what}: an end is written 'reach:start' or 'reach:end', got {given!r}")
    elif isinstance(given, (tuple, list)) and len(given) == 2:
        name, which = given
    else:
        raise ValueError(f"{what}: an end is 'reach:start', 'reach:end' or a (reach, end) pair, got {plain(given)}")
    if not isinstance(which, str) or which.lower() not in _ENDS:
        raise ValueError(f"{what}: unknown end {which!r} of reach {name!r}; use start or end")
    return str(name), _ENDS[which.lower()]


class Junction:
    """Two or more reach ends that share one water level.

    ``ends`` are written ``"reach:start"`` or ``"reach:end"`` (or as pairs);
    ``storage`` is the junction's plan area S (m^2, 0: none); ``level`` its
    initial water level (default: the mean stage of the joined end elements).
    """

    def __init__(self, name: str, ends: Sequence, *, storage: float = 0.0, level=None) -> None:
        require_name(name, "a junction's name")
        what = f"junction {name!r}"
        if isinstance(ends, (str, bytes)) or not isinstance(ends, Sequence) or len(ends) < 2:
            raise ValueError(f"{what} must join at least two reach ends, got {plain(ends)}")
        self.name = name
        self.ends = [_end(e, what) for e in ends]
        if len(set(self.ends)) != len(self.ends):
            raise ValueError(f"{what} names a reach end twice")
        self.storage = _positive(storage, f"{what}: storage", allow_zero=True)
        self.level = None if level is None else _finite(level, f"{what}: level")

    def __repr__(self) -> str:
        ends = ", ".join(f"{r}:{'end' if e else 'start'}" for r, e in self.ends)
        return f"Junction({self.name!r}, [{ends}], storage={self.storage:g})"


# ---- the mesh of a network --------------------------------------------------

class NetworkMesh:
    """All reaches one after the other.

    Elements are numbered reach after reach (``offsets[r]`` is the first of
    reach r); ``centroids`` and ``lengths`` are the elements' (each x along
    its own reach), ``widths`` their widths b_k, ``reach_index`` the reach
    of each element and ``structure_nodes`` the (reach, interior node) of
    each structure.
    """

    def __init__(self, reaches: Sequence[Reach], structures: Sequence[_Structure] = ()) -> None:
        self.reaches = list(reaches)
        index = {r.name: i for i, r in enumerate(self.reaches)}
        if len(index) != len(self.reaches):
            raise ValueError("two reaches have the same name")
        sizes = np.array([r.size for r in self.reaches], dtype=np.int64)
        self.offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        self.structure_nodes = []  # (reach index, local node) per structure
        for s in structures:
            if s.reach is None and len(self.reaches) == 1:
                r = 0  # a network of one reach: the structure is on it
            elif s.reach not in index:
                raise ValueError(f"{s.kind} {s.name!r}: unknown reach {s.reach!r}" if s.reach is not None
                                 else f"{s.kind} {s.name!r}: give the reach it is on")
            else:
                r = index[s.reach]
            i = self.reaches[r].node_index(s.x, f"{s.kind} {s.name!r}")
            if (r, i) in self.structure_nodes:
                raise ValueError(f"{s.kind} {s.name!r}: reach {s.reach!r} already has a structure at x = "
                                 f"{self.reaches[r].nodes[i]:g}")
            self.structure_nodes.append((r, i))
        self.size = int(self.offsets[-1])
        self.lengths = np.concatenate([r.lengths for r in self.reaches])
        self.centroids = np.concatenate([r.centroids for r in self.reaches])
        self.reach_index = np.repeat(np.arange(len(self.reaches)), sizes)
        self.widths = np.concatenate([r.element_widths() for r in self.reaches])
        for a in (self.lengths, self.centroids, self.widths):
            a.flags.writeable = False

    def element(self, reach: int, local: int) -> int:
        """The network's number of element ``local`` of reach number ``reach``."""
        return int(self.offsets[reach]) + local

    def reach_slice(self, reach: int) -> slice:
        """The network's elements of reach number ``reach``."""
        return slice(int(self.offsets[reach]), int(self.offsets[reach + 1]))

    def __repr__(self) -> str:
        return f"NetworkMesh({len(self.reaches)} reaches, {self.size} elements)"


class _ReachGauges(GaugeRecorder):
    """A network's gauge records: the engine's rows hold the stations and
    two boundary columns per quantity, which a network's table leaves out."""

    def buffer(self, rows: int) -> np.ndarray:
        return np.empty((rows, len(GAUGE_QUANTITIES) * (len(self.plan.names) + 2)))

    def add(self, times: np.ndarray, rows: np.ndarray) -> None:
        s = len(self.plan.names)
        kept = rows.reshape(rows.shape[0], len(GAUGE_QUANTITIES), s + 2)[:, :, :s]
        super().add(times, np.ascontiguousarray(kept).reshape(rows.shape[0], len(GAUGE_QUANTITIES) * s))


# ---- the simulation ---------------------------------------------------------

class Network:
    """A simulation of a river network: reaches, junctions and structures.

    Reaches are `Reach` objects; each reach end is either joined by exactly
    one `Junction` or carries its reach's boundary (default: a wall).
    Structures are `Weir` and `Culvert` objects. The numerical settings
    (order, limiter, scheme, cfl, max_dt, g, epsilon, h0) are those of
    `Simulation`, and act on every reach; ``threads`` is the flux sweep's,
    as for `Simulation` (a reach of fewer elements than a block of the
    sweep takes one thread). Every reach must use the same friction law (or
    none); ``radius`` ("wide" or "hydraulic") is the hydraulic radius its
    friction takes on every reach, as for `Simulation`.
    """

    def __init__(self, reaches: Sequence[Reach], junctions: Sequence[Junction] = (),
                 structures: Sequence[_Structure] = (), *, order: int = 2, limiter: str = "adaptive",
                 scheme: str = "ssprk43", cfl: Optional[float] = None, max_dt: Optional[float] = None, g: float = 9.81,
                 epsilon: float = 1e-12, h0: float = 1e-12, time: float = 0.0, threads=None,
                 radius: str = "wide") -> None:
        reaches = list(reaches)
        self.radius = friction_radius(radius)
        if not reaches or not all(isinstance(r, Reach) for r in reaches):
            raise ValueError("a network needs at least one Reach")
        self.junctions = list(junctions)
        self.structures = list(structures)
        for j in self.junctions:
            if not isinstance(j, Junction):
                raise ValueError(f"junctions must be Junction objects, got {plain(j)}")
        for s in self.structures:
            if not isinstance(s, _Structure):
                raise ValueError(f"structures must be Weir or Culvert objects, got {plain(s)}")
        names = [x.name for x in self.junctions]
        if len(set(names)) != len(names):
            raise ValueError("two junctions have the same name")
        names = [x.name for x in self.structures]
        if len(set(names)) != len(names):
            raise ValueError("two structures have the same name")
        self.mesh = mesh = NetworkMesh(reaches, self.structures)
        self.reaches = mesh.reaches
        index = {r.name: i for i, r in enumerate(self.reaches)}
        g, cfl = numerical_settings(g, cfl, scheme, limiter, order)
        self.order, self.scheme, self.limiter = int(order), scheme, limiter
        self.max_dt = math.inf if max_dt is None else _positive(max_dt, "max_dt")
        self.time = _positive(time, "time", allow_zero=True)
        self._cfl = cfl

        # which reach ends are joined where
        joined = {}
        for jn, j in enumerate(self.junctions):
            for name, e in j.ends:
                if name not in index:
                    raise ValueError(f"junction {j.name!r}: unknown reach {name!r}")
                if (name, e) in joined:
                    other = self.junctions[joined[(name, e)]].name
                    raise ValueError(f"junction {j.name!r}: reach {name!r}'s {'end' if e else 'start'} "
                                     f"is already joined at junction {other!r}")
                if self.reaches[index[name]].boundaries[e] is not None:
                    raise ValueError(f"junction {j.name!r}: reach {name!r} has a boundary at its "
                                     f"{'end' if e else 'start'}; a joined end takes none")
                joined[(name, e)] = jn

        laws = {r.friction_law for r in self.reaches} - {None}
        if len(laws) > 1:
            raise ValueError(f"every reach must use the same friction law, got {', '.join(sorted(laws))}")
        self.friction = Friction(laws.pop() if laws else "manning",
                                 np.concatenate([r.friction for r in self.reaches]))
        k = self.friction.factor(g)[0]
        if any(r.channel_sections is not None for r in self.reaches):
            # an element of a section has friction where its coefficients do
            k = np.concatenate([np.where(np.all(r.channel_sections.coefficients(self.friction.law, r.friction) > 0.0,
                                                axis=1), 1.0, 0.0) if r.channel_sections is not None
                                else np.zeros(r.size) for r in self.reaches])

        # the parts: every reach, cut at its structures
        cuts = {}
        for r, i in mesh.structure_nodes:
            cuts.setdefault(r, []).append(i)
        parts, self._parts = [], []  # (reach, first local element, end)
        reach_parts = []
        for r, reach in enumerate(self.reaches):
            nodes = [0] + sorted(cuts.get(r, [])) + [reach.size]
            mine = []
            for a, b in zip(nodes[:-1], nodes[1:]):
                off = int(mesh.offsets[r])
                mine.append(len(parts))
                parts.append(Part(Mesh(reach.nodes[a:b + 1]), reach.bed_profile.slice(a, b),
                                  _WidthSlice(reach.widths, a, b), k[off + a:off + b]))
                self._parts.append((r, a, b))
            reach_parts.append(mine)
        self.layout = Layout(parts, g=g, epsilon=epsilon, h0=h0, cfl=2.0 * cfl)
        d = self.domain = self.layout.domain
        zc = np.concatenate([r.bed for r in self.reaches])
        d.elevation.centroid_values[:] = zc
        d.elevation.vertex_values[:] = zc[:, None]
        b = mesh.widths
        self._sections = network_sections(self.reaches, self._parts, self.friction, self.radius)
        if self._sections is not None and scheme == "hancock":
            raise ValueError('a network of sections takes the Runge-Kutta schemes: scheme="hancock" is for '
                             "rectangles")
        self._section_coefficients = ([r.channel_sections.coefficients(self.friction.law, r.friction)
                                       for r in self.reaches] if self._sections is not None else [])
        if self._sections is not None:
            d.area.centroid_values[:] = np.concatenate([r.channel_sections.area(r.depth) for r in self.reaches])
        else:
            d.area.centroid_values[:] = b * np.concatenate([r.depth for r in self.reaches])
        d.discharge.centroid_values[:] = b * np.concatenate([r.discharge for r in self.reaches])
        self.scratch = self.layout.scratch

        # the slots: a boundary at every reach end that no junction joins
        def end_slot(r, e):
            return 2 * (reach_parts[r][0] if e == 0 else reach_parts[r][-1]) + e

        forms = [None] * (2 * len(parts))
        self.boundaries = []  # (slot, Boundary as the engine takes it)
        for r, reach in enumerate(self.reaches):
            ends = reach.widths.ends()
            for e in (0, 1):
                if (reach.name, e) in joined:
                    continue
                bd = reach.boundaries[e] or make_boundary("reflective")
                if reach.channel_sections is not None:
                    bd = section_boundary(bd, reach.channel_sections.end_table(e), g)
                else:
                    bd = _per_unit(bd, ends[e], self.radius, g)  # a discharge Q of the whole width: q = Q / b
                slot = end_slot(r, e)
                forms[slot] = _native.boundary_form(bd)
                self.boundaries.append((slot, bd))

        # junctions: their ends, storage and floor, and their initial levels
        nj = len(self.junctions)
        self._storage = np.array([j.storage for j in self.junctions])
        self._floor = (np.array([min(self._bed_of_end(x) for x in j.ends) for j in self.junctions])
                       if nj else np.zeros(0))
        self.junction_level = np.zeros(nj)
        for jn, j in enumerate(self.junctions):
            if j.level is not None:
                self.junction_level[jn] = j.level
            else:
                stages = [self._end_stage(x) for x in j.ends]
                self.junction_level[jn] = sum(stages) / len(stages)
        self.junction_volume = self._storage * np.maximum(self.junction_level - self._floor, 0.0)
        self.junction_rate = np.zeros(nj)
        self.junction_flux = np.zeros(sum(len(j.ends) for j in self.junctions))
        junction_table = tuple(
            (float(j.storage), float(self._floor[jn]),
             tuple((end_slot(index[name], e) // 2, e) for name, e in j.ends))
            for jn, j in enumerate(self.junctions))

        # structures: the part on their left and their law's parameters
        self.structure_discharge = np.zeros(len(self.structures))
        self._uncapped = np.zeros(len(self.structures))
        structure_table = []
        for s, (r, i) in zip(self.structures, mesh.structure_nodes):
            left = next(p for p, (pr, a, b_) in enumerate(self._parts) if pr == r and b_ == i)
            structure_table.append((*structure_form(s, g), left))
        self._saved_volume = self.junction_volume.copy()
        self._last_dt = np.full(1, math.inf)  # the last stage's step, which holds the structures
        topology = {"first": self.layout.first, "boundaries": tuple(forms), "junctions": junction_table,
                    "structures": tuple(structure_table), "junction_level": self.junction_level,
                    "junction_volume": self.junction_volume, "junction_rate": self.junction_rate,
                    "saved_volume": self._saved_volume, "end_flux": self.junction_flux,
                    "structure_discharge": self.structure_discharge, "uncapped": self._uncapped,
                    "last_dt": self._last_dt}
        settings = _native.engine_settings(d.g, d.epsilon, d.h0, d.CFL, self.order, limiter, scheme,
                                           self.friction.law, self.radius)
        self._engine = _native.make_engine(self.layout, settings, topology=topology)
        if self._sections is not None:
            self._engine.set_sections(*self._sections)
        self.threads = _native.choose_threads(mesh.size, threads)
        self._engine.set_threads(self.threads)
        # the reaches' lateral inflows, each element numbered in the network
        forms = []
        self.lateral = []
        for r, reach in enumerate(self.reaches):
            for form, inflow in zip(reach._lateral_forms, reach.lateral):
                forms.append((form[0] + int(mesh.offsets[r]),) + tuple(form[1:]))
                self.lateral.append(inflow)
        if forms:
            self._engine.set_laterals(tuple(forms))
        self._given = StageValues(self._engine, self.layout, self.boundaries, self.lateral, g)
        self._engine.set_hook(self._given if self._given else None)
        self._engine.update_derived()
        self.steps = 0
        self._gauges = None
        self._steady_time = None

    def _bed_of_end(self, end) -> float:
        r = [x.name for x in self.reaches].index(end[0])
        return float(self.reaches[r].bed_ends[-1, 1] if end[1] else self.reaches[r].bed_ends[0, 0])

    def _end_stage(self, end) -> float:
        r = [x.name for x in self.reaches].index(end[0])
        reach = self.reaches[r]
        k = -1 if end[1] else 0
        return float(reach.bed[k] + reach.depth[k])

    # ---- state -----------------------------------------------------------
    # gravity and the Courant number, as a Simulation has them
    g = Simulation.g
    cfl = Simulation.cfl
    RUN_CHUNK = Simulation.RUN_CHUNK
    RUN_SECONDS = Simulation.RUN_SECONDS
    STEADY_CHECK_STEPS = Simulation.STEADY_CHECK_STEPS

    def volume(self) -> float:
        """Stored volume (m^3): the reaches' A dx in element order, then the
        junctions' storage."""
        return self._engine.volume()

    def _sync(self) -> None:
        """The engine holds the settings (a network's are not changed in a run)."""

    def _error(self, err: StepError) -> Exception:
        code, k, value, t, dt = err.args
        k = int(k)
        if code == _native.UNBALANCED_JUNCTION:
            return SimulationError(
                f"junction {self.junctions[k].name!r} has no water level at which its flows balance at "
                f"t = {t:.9g} s; give it a storage area",
                time=t, element=-1, quantity="junction level", value=float(value))
        if code == _native.EMPTIED_JUNCTION:
            return SimulationError(f"the step to t = {t:.9g} s (dt = {dt:.3g} s) emptied junction "
                                   f"{self.junctions[k].name!r} below its floor: volume {plain(value)} m^3",
                                   time=t, element=-1, quantity="junction volume", value=float(value))
        return engine_error(err, self.mesh.centroids)

    def evaluate(self, t: float, bound: float) -> float:
        """Reconstruct, fill every slot for time t, call the flux module for
        every part, complete the mass fluxes (jump terms, boundaries,
        junctions, structures) and add the sources. Returns the step; the
        rates are in the explicit updates and ``junction_rate``. The
        junction levels and structure discharges are put back afterwards,
        so that an evaluation leaves the run's course as it was."""
        kept = (self.junction_level.copy(), self.structure_discharge.copy(), self._uncapped.copy(),
                self.junction_flux.copy())
        try:
            return self._engine.evaluate(t, bound)
        except StepError as err:
            raise self._error(err) from None
        finally:
            self.junction_level[:], self.structure_discharge[:], self._uncapped[:] = kept[:3]
            self.junction_flux[:] = kept[3]

    def courant_limit(self):
        """(dt, element): the smallest Courant limit of the last flux call."""
        return self._engine.courant_limit()

    def boundary_fluxes(self):
        """(inflow, outflow) of the last evaluation: discharges (m^3/s) into
        the network through its boundary faces (with the lateral inflows)
        and out of it."""
        return self._engine.boundary_fluxes()

    # ---- time loop -------------------------------------------------------
    def step(self, bound: Optional[float] = None) -> StepInfo:
        """Advance one time step of at most ``bound`` (and ``max_dt``) seconds."""
        limit = self.max_dt if bound is None else min(self.max_dt, float(bound))
        try:
            info = StepInfo(*self._engine.step(self.time, limit, self.volume(), self.max_dt))
        except StepError as err:
            raise self._error(err) from None
        self.time = info.time
        self.steps += 1
        return info

    def state(self) -> dict:
        """Copies of h, u, q (per unit width), stage, A and Q per element,
        the junctions' levels and volumes and the structures' discharges."""
        d = self.domain
        h = d.height.centroid_values.copy()
        return {"h": h, "u": d.velocity.centroid_values.copy(),
                "q": d.discharge.centroid_values / d.width.centroid_values,
                "stage": d.elevation.centroid_values + h, "A": d.area.centroid_values.copy(),
                "Q": d.discharge.centroid_values.copy(), "junction_level": self.junction_level.copy(),
                "junction_volume": self.junction_volume.copy(),
                "structure_discharge": self.structure_discharge.copy(), "last_dt": float(self._last_dt[0])}

    def set_state(self, area, discharge, time: float, *, junction_level=None, junction_volume=None,
                  last_dt=None, structure_discharge=None) -> None:
        """Put the network at ``time`` (s) to the model's own A and Q per
        element (N values each) and, when given, the junctions' levels and
        volumes, the last stage's step (which holds the structures'
        discharges) and the structures' discharges: a hot start. With all of
        them from a snapshot of a run (``NetworkResult.A``, ``Q``,
        ``junction_level``, ``junction_volume``, ``last_dt``,
        ``structure_discharge``), the steps that follow are those the run
        took, bit for bit."""
        d = self.domain
        a, q = (np.asarray(v, dtype=np.float64) for v in (area, discharge))
        if a.shape != (self.mesh.size,) or q.shape != (self.mesh.size,):
            raise ValueError(f"a network state needs {self.mesh.size} values of A and of Q")
        if not (np.all(np.isfinite(a)) and np.all(np.isfinite(q)) and np.all(a >= 0.0)):
            raise ValueError("a network state needs finite A >= 0 and finite Q")
        for given, mine in ((junction_level, self.junction_level), (junction_volume, self.junction_volume),
                            (structure_discharge, self.structure_discharge)):
            if given is not None:
                v = np.asarray(given, dtype=np.float64)
                if v.shape != mine.shape or not np.all(np.isfinite(v)):
                    raise ValueError(f"a network state needs {mine.size} finite junction or structure values")
        t = _positive(time, "time", allow_zero=True)
        d.area.centroid_values[:] = a
        d.discharge.centroid_values[:] = q
        if junction_level is not None:
            self.junction_level[:] = junction_level
        if junction_volume is not None:
            self.junction_volume[:] = junction_volume
        if structure_discharge is not None:
            self.structure_discharge[:] = structure_discharge
        if last_dt is not None:
            if not (is_number(last_dt) and last_dt > 0.0):
                raise ValueError(f"last_dt must be a positive step (s) or inf, got {plain(last_dt)}")
            self._last_dt[0] = float(last_dt)
        self.time = t
        self._engine.update_derived()

    def gauge_plan(self, gauges) -> GaugePlan:
        """The `GaugePlan` of stations on the reaches, given as a mapping
        name -> "reach:x" (or a (reach, x) pair), x the chainage along the
        reach; each station is read as on a single channel (see ``gauges``)
        from its own reach's elements."""
        pairs = list(gauges.items()) if isinstance(gauges, Mapping) else None
        if pairs is None:
            raise ValueError(f"network gauges must be a mapping of name to \"reach:x\", got {plain(gauges)}")
        names = [r.name for r in self.reaches]
        out = []
        for name, where in pairs:
            if isinstance(where, str):
                reach, sep, x = where.rpartition(":")
                try:
                    x = float(x)
                except ValueError:
                    sep = ""
                if not sep:
                    raise ValueError(f"gauge {name!r}: a network gauge is \"reach:x\", got {where!r}")
            elif isinstance(where, (tuple, list)) and len(where) == 2:
                reach, x = where
            else:
                raise ValueError(f"gauge {name!r}: a network gauge is \"reach:x\" or (reach, x), got {plain(where)}")
            if reach not in names:
                raise ValueError(f"gauge {name!r}: unknown reach {reach!r}; the reaches are {', '.join(names)}")
            r = names.index(reach)
            one = plan_gauges({name: x}, self.reaches[r].centroids, self.reaches[r].nodes)
            b = self.reaches[r].element_widths()
            width = b[one.left[0]] + one.weight[0] * (b[one.right[0]] - b[one.left[0]])
            out.append((name, one.x[0], int(self.mesh.offsets[r]) + one.left[0],
                        int(self.mesh.offsets[r]) + one.right[0], one.weight[0], width))
        if len({o[0] for o in out}) != len(out):
            raise ValueError("a gauge name is given twice")
        plan = GaugePlan(tuple(o[0] for o in out), np.array([o[1] for o in out]),
                         np.array([o[2] for o in out], dtype=np.int32), np.array([o[3] for o in out], dtype=np.int32),
                         np.array([o[4] for o in out]))
        self._gauge_widths = np.array([o[5] for o in out])
        return plan

    def run(self, until: float, outputs: Optional[Sequence[float]] = None,
            callback: Optional[Callable[[StepInfo], None]] = None, *, max_steps: int = DEFAULT_MAX_STEPS,
            gauges=None, gauge_interval: Optional[float] = None,
            steady: Optional[float] = None, progress: Optional[Callable[[float], None]] = None) -> "NetworkResult":
        """Run to ``until`` and return the snapshots at ``outputs`` (default:
        ``until``); steps are shortened to land on each output time. The
        engine takes the steps natively, as it does a channel's; ``callback``
        and ``progress`` are as for `Simulation.run`.
        ``gauges`` ({name: "reach:x"}) records time series at stations on
        the reaches, every step or every ``gauge_interval`` seconds, as the
        result's ``gauges`` (a `GaugeTable`, x along each station's reach).
        ``steady``, a tolerance, stops the run once the network is steady,
        as `Simulation.run` does (see `steady_residual`, checked every
        ``STEADY_CHECK_STEPS`` steps): the last snapshot is then
        the steady state and the result's ``steady_time`` its time."""
        until, max_steps, steady, gauge_interval = check_run(until, max_steps, steady, gauges, gauge_interval)
        recorder = None
        if gauges is not None:
            plan = self.gauge_plan(gauges)
            recorder = _ReachGauges(plan, self.time, until, gauge_interval)
            row = recorder.buffer(1)
            self._engine.record_gauges(plan.engine_form(row), 0.0, 0.0)
            recorder.add(np.array([self.time]), row)
        self._gauges = recorder
        result = run_model(self, until, outputs, callback, max_steps=max_steps, steady=steady, progress=progress,
                           recorder=recorder)
        return result

    def steady_residual(self, dt: float) -> float:
        """The largest relative change per step of the current state:
        max(max|dA/dt| dt / max A, max|dQ/dt| dt / max|Q|, max|dV/dt| dt /
        max V) over the elements and the junctions' stored volumes V, with
        friction at its explicit rate and a step dt (s); a scale that is 0
        leaves its term out. The evaluation leaves the run's course as it
        was."""
        rate = self.junction_rate.copy()
        try:
            self.evaluate(self.time, math.inf)
            d = self.domain
            b = d.width.centroid_values
            a, q = d.area.centroid_values, d.discharge.centroid_values
            if self._sections is not None:
                dq = d.discharge.explicit_update + np.concatenate([
                    r.channel_sections.friction_rate(d.g, self.friction.law, c, a[o:o + r.size], q[o:o + r.size],
                                                     d.epsilon)
                    for r, o, c in zip(self.reaches, self.mesh.offsets, self._section_coefficients)])
            else:
                h = a / b
                dq = d.discharge.explicit_update + self.friction.explicit_rate(d.g, h, q, b, d.epsilon,
                                                                               self.radius)
            terms = [(float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(a)))),
                     (float(np.max(np.abs(dq))), float(np.max(np.abs(q))))]
            if self.junction_volume.size:
                terms.append((float(np.max(np.abs(self.junction_rate))), float(np.max(self.junction_volume))))
        finally:
            self.junction_rate[:] = rate
        out = 0.0
        for r, scale in terms:
            if scale > 0.0:
                out = max(out, r * dt / scale)
        return out

    def _result(self, times, snaps, log, v_start) -> "NetworkResult":
        def stack(key, size):
            return np.array([s[key] for s in snaps]).reshape(len(snaps), size)

        n = self.mesh.size
        return NetworkResult(
            times=np.asarray(times, dtype=np.float64), mesh=self.mesh,
            z=self.domain.elevation.centroid_values.copy(),
            h=stack("h", n), u=stack("u", n), q=stack("q", n), stage=stack("stage", n),
            junction_level=stack("junction_level", len(self.junctions)),
            structure_discharge=stack("structure_discharge", len(self.structures)),
            diagnostics=log.diagnostics(v_start), junctions=list(self.junctions),
            structures=list(self.structures),
            settings={"order": self.order, "limiter": self.limiter, "scheme": self.scheme, "cfl": self.cfl,
                      "g": self.g, "cells": n, "epsilon": self.domain.epsilon, "h0": self.domain.h0,
                      **({"max_dt": self.max_dt} if math.isfinite(self.max_dt) else {})},
            gauges=None if self._gauges is None else self._gauges.table(width=self._gauge_widths),
            steady_time=self._steady_time,
            A=stack("A", n), Q=stack("Q", n),
            junction_volume=stack("junction_volume", len(self.junctions)),
            last_dt=np.array([s["last_dt"] for s in snaps]),
        )

    def __repr__(self) -> str:
        return (f"Network({len(self.reaches)} reaches, {len(self.junctions)} junctions, "
                f"{len(self.structures)} structures, {self.mesh.size} elements, t={self.time:g})")


@dataclass
class ReachResult(SectionQuantities):
    """One reach's snapshots: centroids x, bed z (a section's lowest point),
    and (times, elements) h, u, q, stage, with the model's A and Q; its
    ``channel_sections`` (None for a rectangle) give the top width, wetted
    perimeter and hydraulic radius (see `SectionQuantities`)."""

    name: str
    times: np.ndarray
    x: np.ndarray
    z: np.ndarray
    h: np.ndarray
    u: np.ndarray
    q: np.ndarray
    stage: np.ndarray
    width: object
    #: The reach's part of the run's envelope.
    envelope: Optional[Envelope] = None
    A: Optional[np.ndarray] = None
    Q: Optional[np.ndarray] = None
    #: The reach's node chainages, and its cross sections (``ChannelSections``).
    nodes: Optional[np.ndarray] = None
    channel_sections: object = None

    @property
    def discharge(self) -> np.ndarray:
        """Total discharge ``width * q`` (m^3/s), (output times, elements)."""
        return self.width * self.q


class NetworkSections:
    """The cross sections of every reach of a network on its flat element
    numbering (reach after reach): the area, top width, wetted perimeter and
    hydraulic radius at depths h (..., elements), each reach's from its own
    ``ChannelSections``."""

    def __init__(self, mesh: NetworkMesh) -> None:
        self._parts = [(mesh.reach_slice(r), reach.channel_sections) for r, reach in enumerate(mesh.reaches)]

    def _each(self, what: str, h) -> np.ndarray:
        h = np.asarray(h, dtype=np.float64)
        return np.concatenate([getattr(cs, what)(h[..., s]) for s, cs in self._parts], axis=-1)

    def area(self, h) -> np.ndarray:
        """Wetted area A (m^2) at depths h."""
        return self._each("area", h)

    def top_width(self, h) -> np.ndarray:
        """Top width T (m) at depths h."""
        return self._each("top_width", h)

    def wetted_perimeter(self, h) -> np.ndarray:
        """Wetted perimeter P (m) at depths h."""
        return self._each("wetted_perimeter", h)

    def hydraulic_radius(self, h) -> np.ndarray:
        """Hydraulic radius A / P (m) at depths h, 0 where dry."""
        return self._each("hydraulic_radius", h)


@dataclass
class NetworkResult(SectionQuantities):
    """Snapshots of a network run on the flat element numbering (reach after
    reach), the junctions' levels and the structures' discharges at each
    output time, and the step diagnostics. For a network of cross sections
    h is the depth above each element's lowest point and q is Q; the top
    width, wetted perimeter and hydraulic radius are those of
    `SectionQuantities`."""

    times: np.ndarray
    mesh: NetworkMesh
    z: np.ndarray
    h: np.ndarray
    u: np.ndarray
    q: np.ndarray
    stage: np.ndarray
    junction_level: np.ndarray
    structure_discharge: np.ndarray
    diagnostics: Diagnostics
    junctions: list = field(default_factory=list)
    structures: list = field(default_factory=list)
    settings: dict = field(default_factory=dict)
    #: With ``run(gauges=...)``: the stations' time series (x along each reach).
    gauges: Optional[GaugeTable] = None
    #: With ``run(steady=...)``: the time the run became steady and stopped
    #: (its last snapshot), or None.
    steady_time: Optional[float] = None
    #: The model's own A = b h and Q = b q per element, and the junctions'
    #: stored volumes, at each output time (what a hot start takes).
    A: Optional[np.ndarray] = None
    Q: Optional[np.ndarray] = None
    junction_volume: Optional[np.ndarray] = None
    #: The extremes over the run at every element (see ``model.envelope``).
    envelope: Optional[Envelope] = None
    #: The last stage's step before each output time (it holds the structures).
    last_dt: Optional[np.ndarray] = None

    @property
    def width(self) -> np.ndarray:
        """The width b of every element (m; 1 in a network of cross sections)."""
        return self.mesh.widths

    @property
    def channel_sections(self) -> Optional[NetworkSections]:
        """The reaches' cross sections on the flat numbering, or None for a network of rectangles."""
        if self.mesh.reaches[0].channel_sections is None:
            return None
        return NetworkSections(self.mesh)

    def plot_section(self, reach: str, x: float, time: Optional[float] = None, path=None, *,  # type: ignore[override]
                     name: str = "openchannel"):
        """The cross section of ``reach`` at its chainage x, as
        `Result.plot_section` draws a channel's: the outline, the water at
        the output time nearest ``time`` (default: the last) and at the
        highest stage the element reached. Saved to ``path`` when given."""
        return self.reach(reach).plot_section(x, time, path, name=f"{name}, reach {reach}")

    @property
    def reach_names(self) -> list:
        """The reaches' names, in the order of the elements."""
        return [r.name for r in self.mesh.reaches]

    def reach(self, name: str) -> ReachResult:
        """The snapshots of one reach."""
        names = self.reach_names
        if name not in names:
            raise ValueError(f"unknown reach {name!r}; the reaches are {', '.join(names)}")
        r = names.index(name)
        s = self.mesh.reach_slice(r)
        reach = self.mesh.reaches[r]
        return ReachResult(name, self.times, reach.centroids.copy(), self.z[s].copy(), self.h[:, s], self.u[:, s],
                           self.q[:, s], self.stage[:, s], reach.width,
                           None if self.envelope is None else self.envelope.select(s),
                           A=None if self.A is None else self.A[:, s], Q=None if self.Q is None else self.Q[:, s],
                           nodes=reach.nodes.copy(), channel_sections=reach.channel_sections)

    def to_xarray(self, start: Optional[str] = None):
        """The run as a CF-1.8 xarray Dataset (see `openchannel.outputs.network`)."""
        from ..outputs.network import network_dataset
        return network_dataset(self) if start is None else network_dataset(self, start)

    def to_netcdf(self, path, *, name: str = "openchannel", format: str = "NETCDF4_CLASSIC"):
        """Write the run to a NetCDF file in a classic format; returns the path."""
        from ..outputs.network import write_network
        return write_network(self, path, name=name, format=format)

    def plot(self, path=None, *, name: str = "openchannel"):
        """The figure with two panels per reach, saved to ``path`` when given."""
        from ..outputs.network import network_figure
        from ..outputs.writers import save_figure
        fig = network_figure(self, name=name)
        if path is not None:
            save_figure(fig, path, dpi=100)
        return fig


def network_sections(reaches, parts, friction, radius):  # noqa: ARG001 - sections take R = A / P
    """The arguments of ``Engine.set_sections`` for a network whose reaches
    all have cross sections (None when none has; a mix is refused): every
    reach's tables packed one after the other, ``parts`` the (reach, first
    node, last node) of every part."""
    having = [r.channel_sections is not None for r in reaches]
    if not any(having):
        return None
    if not all(having):
        names = ", ".join(r.name for r, h in zip(reaches, having) if not h)
        raise ValueError(f"give every reach of a network cross sections, or none: {names} has none")
    # sections without banks among sections with banks are all main channel
    three = len({r.channel_sections.subsections for r in reaches}) > 1
    tables, offset, elements, coefficients = [], 0, [], []
    starts = []
    for r in reaches:
        cs = r.channel_sections
        starts.append(offset)
        tables.extend(_three(t) if three else t for t in cs._unique)
        elements.append(cs.element_index + offset)
        c = cs.coefficients(friction.law, r.friction)
        coefficients.append(np.repeat(c, 3, axis=1) if three and c.shape[1] == 1 else c)
        offset += len(cs._unique)
    faces = np.concatenate([reaches[r].channel_sections.node_index[a:b + 1] + starts[r] for r, a, b in parts])
    packed = PackedSections(tables)
    flux = PackedSections([_totals(t) for t in tables])
    n = sum(r.size for r in reaches)
    count = len(parts)
    law = friction.law
    arrays = (np.ascontiguousarray(np.concatenate(elements), dtype=np.int32),
              np.ascontiguousarray(faces, dtype=np.int32),
              np.ascontiguousarray(np.concatenate(coefficients)).reshape(-1), _LAW_CODES[law],
              np.zeros(2 * n), np.zeros(2 * count), np.zeros(2 * n), np.zeros(2 * count),
              np.ones(2 * n), np.ones(2 * count), np.zeros(2 * (n + count)), np.ones(n), np.ones(n))
    return (flux.tables, packed.tables) + arrays
