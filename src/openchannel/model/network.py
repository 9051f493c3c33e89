"""River networks: reaches joined at junctions, with weirs and culverts.

A network is a set of reaches, each a chain of line elements with its own
nodes, bed, friction and width, whose ends either carry a boundary or meet
other reach ends at a junction. All reaches live in one domain: their
elements are numbered reach after reach, and every reach end, and both
sides of every structure, face a boundary slot of their own, so that one
call of the flux module per stage computes the fluxes of every reach.

Slots
-----
Reach r (in the order given) has slot 2 r at its start (node 0) and
2 r + 1 at its end; structure s cuts its reach's face into two faces, whose
slots are 2 R + 2 s (seen by the element upstream in the reach's direction)
and 2 R + 2 s + 1 (the element downstream). Every stage fills all of them:
boundary slots from their `Boundary`, junction slots from the junction's
level, structure slots from the structure's discharge.

Widths
------
The flux is computed per unit width in every reach (see ``quantities``);
each reach has a width b (``Reach.width``, per element through
``Reach.element_widths``), which turns its unit discharges into the
discharges that junctions and structures exchange and its heights into
volume. Within a reach the width is constant.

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

* With storage, S d eta / dt = sum_r sigma_r b_r F_r (sigma_r = +1 at a
  reach end, -1 at a reach start): the junction's volume V = S (eta - z_j)
  above its lowest end bed z_j is a state of its own, advanced by the same
  stages as the elements, and it must stay non-negative. The step is also
  held to 0.5 CFL S / sum_r b_r s_r, with s_r the largest wave speed of the
  end's face, the Courant limit of a cell of that plan area.
* Without storage, eta is solved at every stage so that the fluxes balance,
  sum_r sigma_r b_r F_r(eta) = 0 (the sum does not increase with eta; a
  bracketed regula falsi with Illinois' rule). What remains of the sum
  after the solve, round-off, is taken off the end face with the largest
  flux, so the face fluxes balance exactly.

In both cases what leaves the reaches through their end faces is what the
junction stores, to round-off: the reaches' area rates use exactly the
face fluxes that the junction adds up. Limits: the junction has no momentum
of its own (the level is common; the angles of the joining reaches and the
losses of a real confluence are not modelled), and without storage a
junction whose inflows cannot be balanced by any level (all of them
supercritical into it and no outflow) cannot be solved: give it a storage.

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

Both structures pass flow in either direction. The mass flux of the two
cut faces is Q / b on both sides, so what leaves one element enters the
other exactly. Explicit steps would overshoot where Q changes steeply with
the levels (Villemonte's rule has an infinite slope at equal levels), so
within a stage of length dt the transfer is held to what would equalise
the two levels, |Q| dt <= (w_up - w_down) P_up P_down / (P_up + P_down)
with P = b dx the elements' plan areas, and to half of the upstream
element's volume (the slots' momentum uses the discharge so held with the
last stage's dt). Near equal levels Villemonte's Q grows like
(w_up - w_down)^0.385, so the hold is what keeps a drowned structure from
oscillating; it binds at a steady state only where the rating is steeper
than one step can follow (Q dt > (w_up - w_down) P_up P_down / (P_up +
P_down)), and there the level difference comes out larger than the
rating's. Momentum: each side's slot holds that side's
own bed and height and the velocity 2 u_s - u, with u_s = (Q / b) / h, the
mirror state of a wall moving at u_s, so the face's momentum flux is the
side's own pressure plus the momentum the structure's discharge carries
through the face at that side's velocity; the difference between the two
sides is the force on the structure (momentum is not conserved across it,
as it is not across a real weir or culvert). A structure at rest (Q = 0)
is a wall.

A stage is chained in Python around the single module call: the
reconstruction, then the reaches' boundaries (Python objects), then one
engine pass for the structures' discharges and slots, the junctions' levels
and ghosts, every face and the storage junctions' Courant limit, the
module, and one engine pass completing the mass fluxes (jump terms,
bed-slope source, structures, junction balance, imposed faces); the update
with friction and the volume are engine passes too (plain C++ in
src/engine/network.cpp, called through its C names with a `_NetworkStage`
record). Each has its NumPy statement here (``Network.NATIVE = False``),
which gives the same bits.
"""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass, field
from numbers import Integral
from typing import Callable, Mapping, Optional, Sequence

import numpy as np

import channel_domain_ext

from .._numbers import is_number, plain
from .boundaries import make_boundary
from .envelope import Envelope
from .gauges import GaugePlan, GaugeRecorder, GaugeTable, plan_gauges
from .quantities import Domain
from .simulation import (DEFAULT_MAX_STEPS, output_times, NEGATIVE_TOLERANCE, Diagnostics, Simulation, SimulationError, StepLog,
                         _field, _positive, numerical_settings)
from .sources import FRICTION_LAWS, Friction
from .stepping import STEPPERS, StepInfo

__all__ = ["Reach", "Junction", "Weir", "Culvert", "NetworkMesh", "Network", "NetworkResult", "ReachResult",
           "hll_faces"]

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
    mesh. ``bed`` is a number, a function of x or the node values;
    ``depth`` or ``stage`` (exactly one) and ``discharge`` or ``velocity``
    (at most one) the initial state per unit width, as for `Simulation`;
    ``manning``, ``chezy`` or ``darcy`` the friction; ``width`` the reach's
    width b (m). ``upstream`` and ``downstream`` are boundaries of ends that
    no junction joins (default: a wall).
    """

    def __init__(self, name: str, nodes=None, bed=0.0, *, length=None, cells=None, start: float = 0.0,
                 depth=None, stage=None, discharge=None, velocity=None, manning=None, chezy=None,
                 darcy=None, width: float = 1.0, upstream=None, downstream=None) -> None:
        if not isinstance(name, str) or not name:
            raise ValueError(f"a reach needs a name, got {plain(name)}")
        self.name = name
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
        self.bed_nodes = _field(bed, x, f"{what}: bed")
        zc = 0.5 * (self.bed_nodes[:-1] + self.bed_nodes[1:])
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
            q = h * _field(velocity, self.centroids, f"{what}: initial velocity")
        else:
            q = _field(0.0 if discharge is None else discharge, self.centroids, f"{what}: initial discharge")
        self.depth, self.discharge = h, q
        given = {law: v for law, v in (("manning", manning), ("chezy", chezy), ("darcy", darcy)) if v is not None}
        if len(given) > 1:
            raise ValueError(f"{what}: give at most one friction law, got {', '.join(given)}")
        self.friction_law, value = next(iter(given.items()), (None, 0.0))
        law = self.friction_law or "manning"
        self.friction = _field(value, self.centroids, f"{what}: {law} {FRICTION_LAWS[law][2]}",
                               allow_negative=False)
        if law == "chezy" and not np.all(self.friction > 0.0):
            raise ValueError(f"{what}: a Chezy C must be positive")
        self.width = _positive(width, f"{what}: width")
        self.boundaries = [None if b is None else make_boundary(b) for b in (upstream, downstream)]

    @property
    def size(self) -> int:
        """Number of elements of the reach."""
        return self.lengths.size

    def element_widths(self) -> np.ndarray:
        """The width b of each element (m): what turns the reach's unit
        discharges into discharges and its heights into volumes."""
        return np.full(self.size, self.width)

    def node_index(self, x: float, what: str) -> int:
        """The interior node at (or nearest to) chainage x."""
        x = _finite(x, f"{what}: x")
        nodes = self.nodes
        if not nodes[0] < x < nodes[-1]:
            raise ValueError(f"{what}: x = {plain(x)} lies outside the interior of reach {self.name!r} "
                             f"({nodes[0]:g} to {nodes[-1]:g})")
        i = int(np.argmin(np.abs(nodes - x)))
        if i == 0 or i == nodes.size - 1:
            raise ValueError(f"{what}: x = {plain(x)} is nearest an end of reach {self.name!r}; "
                             "a structure needs an element on either side")
        return i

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
        if not isinstance(name, str) or not name:
            raise ValueError(f"a junction needs a name, got {plain(name)}")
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


class _Structure:
    """A structure at the interior node of a reach nearest chainage x."""

    kind = "structure"

    def __init__(self, name: str, reach: str, x: float) -> None:
        if not isinstance(name, str) or not name:
            raise ValueError(f"a {self.kind} needs a name, got {plain(name)}")
        if not isinstance(reach, str):
            raise ValueError(f"{self.kind} {name!r}: reach must be a reach name, got {plain(reach)}")
        self.name, self.reach = name, reach
        self.x = _finite(x, f"{self.kind} {name!r}: x")

    def flow(self, up: float, down: float, g: float) -> float:
        """The discharge (m^3/s, >= 0) from the side at stage ``up`` to the
        side at stage ``down`` (up >= down)."""
        raise NotImplementedError

    def discharge(self, left: float, right: float, g: float) -> float:
        """The discharge in the reach's direction from the stages on its two
        sides: positive from left to right, negative back."""
        if left >= right:
            return self.flow(left, right, g)
        return -self.flow(right, left, g)


class Weir(_Structure):
    """A weir of crest level ``crest`` (m) and crest width ``width`` (m):
    ``shape`` "broad" (default, Cd 1) or "sharp" (Cd 0.62); ``coefficient``
    overrides Cd. Free flow C L H^{3/2}, submerged by Villemonte's rule."""

    kind = "weir"
    SHAPES = {"broad": 1.0, "sharp": 0.62}

    def __init__(self, name: str, reach: str, x: float, *, crest: float, width: float,
                 shape: str = "broad", coefficient: Optional[float] = None) -> None:
        super().__init__(name, reach, x)
        what = f"weir {name!r}"
        if shape not in self.SHAPES:
            raise ValueError(f"{what}: unknown shape {shape!r}; choose one of {', '.join(self.SHAPES)}")
        self.shape = shape
        self.crest = _finite(crest, f"{what}: crest")
        self.width = _positive(width, f"{what}: width")
        self.coefficient = self.SHAPES[shape] if coefficient is None else _positive(coefficient, f"{what}: coefficient")

    def free_coefficient(self, g: float) -> float:
        """C of the free-flow law Q = C L H^{3/2}."""
        if self.shape == "broad":
            return self.coefficient * (2.0 / 3.0) ** 1.5 * math.sqrt(g)
        return self.coefficient * (2.0 / 3.0) * math.sqrt(2.0 * g)

    def flow(self, up: float, down: float, g: float) -> float:
        """Free flow C L H^{3/2}, drowned by Villemonte's rule (m^3/s)."""
        h1 = up - self.crest
        if not h1 > 0.0:
            return 0.0
        q = self.free_coefficient(g) * self.width * h1 ** 1.5
        h2 = down - self.crest
        if h2 > 0.0:
            q *= (1.0 - (h2 / h1) ** 1.5) ** 0.385
        return q

    def __repr__(self) -> str:
        return f"Weir({self.name!r} on {self.reach!r} at x = {self.x:g}, crest {self.crest:g}, width {self.width:g})"


class Culvert(_Structure):
    """A box culvert of ``width`` B and ``height`` D (m), ``length`` L_b (m),
    invert level ``invert`` (m), Manning's ``manning`` n, ``entrance_loss``
    and ``exit_loss`` coefficients and the submerged inlet's orifice
    ``coefficient``: the smaller of inlet and outlet control."""

    kind = "culvert"

    def __init__(self, name: str, reach: str, x: float, *, invert: float, width: float, height: float,
                 length: float, manning: float = 0.013, entrance_loss: float = 0.5, exit_loss: float = 1.0,
                 coefficient: float = 0.6) -> None:
        super().__init__(name, reach, x)
        what = f"culvert {name!r}"
        self.invert = _finite(invert, f"{what}: invert")
        self.width = _positive(width, f"{what}: width")
        self.height = _positive(height, f"{what}: height")
        self.length = _positive(length, f"{what}: length")
        self.manning = _positive(manning, f"{what}: manning", allow_zero=True)
        self.entrance_loss = _positive(entrance_loss, f"{what}: entrance_loss", allow_zero=True)
        self.exit_loss = _positive(exit_loss, f"{what}: exit_loss", allow_zero=True)
        self.coefficient = _positive(coefficient, f"{what}: coefficient")

    def inlet_control(self, head: float, g: float) -> float:
        """The discharge the inlet passes at ``head`` over the invert: a
        critical-depth weir, or once submerged the smaller orifice discharge."""
        b, d = self.width, self.height
        q = b * math.sqrt(g) * (2.0 * head / 3.0) ** 1.5
        if head > 0.5 * d:
            q = min(q, self.coefficient * b * d * math.sqrt(2.0 * g * (head - 0.5 * d)))
        return q

    def outlet_control(self, up: float, down: float, g: float) -> float:
        """The barrel's discharge from the level difference (inf while the
        tail water is below the invert: the outlet does not control)."""
        tail = down - self.invert
        if not tail > 0.0:
            return math.inf  # a free outfall: the inlet controls
        b = self.width
        depth = min(0.5 * ((up - self.invert) + tail), self.height)
        area = b * depth
        radius = area / (b + 2.0 * depth) if depth < self.height else area / (2.0 * (b + depth))
        k = self.entrance_loss + self.exit_loss + 2.0 * g * self.manning ** 2 * self.length / radius ** (4.0 / 3.0)
        if not k > 0.0:
            return math.inf
        return area * math.sqrt(2.0 * g * (up - down) / k)

    def flow(self, up: float, down: float, g: float) -> float:
        """The smaller of inlet and outlet control (m^3/s)."""
        head = up - self.invert
        if not head > 0.0:
            return 0.0
        return min(self.inlet_control(head, g), self.outlet_control(up, down, g))

    def __repr__(self) -> str:
        return (f"Culvert({self.name!r} on {self.reach!r} at x = {self.x:g}, invert {self.invert:g}, "
                f"{self.width:g} x {self.height:g} m)")


STRUCTURES = {"weir": Weir, "culvert": Culvert}


# ---- the mesh of a network --------------------------------------------------

class NetworkMesh:
    """All reaches in one domain: the module's connectivity and the faces.

    Elements are numbered reach after reach (``offsets[r]`` is the first of
    reach r). ``neighbours`` and ``neighbour_vertices`` are as for `Mesh`;
    the faces (``face_left``, ``face_right``) index the combined array of
    the 2 N vertex values followed by the slots (slot s at 2 N + s). Each
    element end and each slot lies on exactly one face; ``end_faces[k, e]``
    is the face of end e of element k. ``left`` and ``right`` are the
    neighbouring elements within the reach (-1 at a reach end or a
    structure), which the reconstruction uses.
    """

    def __init__(self, reaches: Sequence[Reach], structures: Sequence[_Structure] = ()) -> None:
        self.reaches = list(reaches)
        index = {r.name: i for i, r in enumerate(self.reaches)}
        if len(index) != len(self.reaches):
            raise ValueError("two reaches have the same name")
        sizes = np.array([r.size for r in self.reaches], dtype=np.int64)
        self.offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        n = int(self.offsets[-1])
        n_reaches = len(self.reaches)
        self.structure_nodes = []  # (reach index, local node) per structure
        cuts = {}
        for s in structures:
            if s.reach not in index:
                raise ValueError(f"{s.kind} {s.name!r}: unknown reach {s.reach!r}")
            r = index[s.reach]
            i = self.reaches[r].node_index(s.x, f"{s.kind} {s.name!r}")
            if (r, i) in cuts:
                raise ValueError(f"{s.kind} {s.name!r}: reach {s.reach!r} already has a structure at x = "
                                 f"{self.reaches[r].nodes[i]:g}")
            cuts[(r, i)] = len(self.structure_nodes)
            self.structure_nodes.append((r, i))
        self.slots = 2 * n_reaches + 2 * len(self.structure_nodes)
        left, right = [], []
        structure_faces = np.zeros((len(self.structure_nodes), 2), dtype=np.int64)
        end_faces = np.zeros((n, 2), dtype=np.int64)
        reach_faces = np.zeros((n_reaches, 2), dtype=np.int64)
        slot = lambda s: 2 * n + s  # noqa: E731

        def add(lo, hi):
            left.append(lo)
            right.append(hi)
            return len(left) - 1

        for r, reach in enumerate(self.reaches):
            off = int(self.offsets[r])
            m = reach.size
            f = add(slot(2 * r), 2 * off)
            reach_faces[r, 0] = f
            end_faces[off, 0] = f
            for i in range(1, m):
                k = off + i - 1  # element left of local node i
                if (r, i) in cuts:
                    s = cuts[(r, i)]
                    fa = add(2 * k + 1, slot(2 * n_reaches + 2 * s))
                    fb = add(slot(2 * n_reaches + 2 * s + 1), 2 * k + 2)
                    structure_faces[s] = (fa, fb)
                    end_faces[k, 1], end_faces[k + 1, 0] = fa, fb
                else:
                    f = add(2 * k + 1, 2 * k + 2)
                    end_faces[k, 1] = end_faces[k + 1, 0] = f
            f = add(2 * (off + m) - 1, slot(2 * r + 1))
            reach_faces[r, 1] = f
            end_faces[off + m - 1, 1] = f
        self.size = n
        self.face_left = np.array(left, dtype=np.int64)
        self.face_right = np.array(right, dtype=np.int64)
        self.end_faces = end_faces
        self.reach_faces = reach_faces
        self.structure_faces = structure_faces
        # the module's connectivity: what faces each element end
        neighbours = np.empty((n, 2), dtype=np.int32)
        vertices = np.zeros((n, 2), dtype=np.int32)
        for e, other in ((0, self.face_left), (1, self.face_right)):
            o = other[end_faces[:, e]]
            inside = o < 2 * n
            neighbours[:, e] = np.where(inside, o // 2, -(o - 2 * n) - 1)
            vertices[:, e] = np.where(inside, o % 2, 0)
        self.neighbours = neighbours
        self.neighbour_vertices = vertices
        self.left = np.where(neighbours[:, 0] >= 0, neighbours[:, 0], -1).astype(np.int64)
        self.right = np.where(neighbours[:, 1] >= 0, neighbours[:, 1], -1).astype(np.int64)
        self.normals = np.empty((n, 2), dtype=np.float64)
        self.normals[:, 0], self.normals[:, 1] = -1.0, 1.0
        self.lengths = np.concatenate([r.lengths for r in self.reaches])
        self.centroids = np.concatenate([r.centroids for r in self.reaches])
        self.reach_index = np.repeat(np.arange(n_reaches), sizes)
        self.widths = np.concatenate([r.element_widths() for r in self.reaches])
        for a in (neighbours, vertices, self.normals, self.lengths, self.centroids):
            a.flags.writeable = False

    def element(self, reach: int, local: int) -> int:
        """The network's number of element ``local`` of reach number ``reach``."""
        return int(self.offsets[reach]) + local

    def reach_slice(self, reach: int) -> slice:
        """The network's elements of reach number ``reach``."""
        return slice(int(self.offsets[reach]), int(self.offsets[reach + 1]))

    def __repr__(self) -> str:
        return f"NetworkMesh({len(self.reaches)} reaches, {self.size} elements, {self.slots} slots)"


# ---- face states ------------------------------------------------------------

def _greater(a, b):
    return np.where(a > b, a, b)


def hll_faces(g, eps, zl, hl, ul, zr, hr, ur):
    """Hydrostatic reconstruction and the complete HLL mass flux of faces,
    in the order of the engine's face pass: (q*_L, q*_R, J, M + J, speed)."""
    zmax = _greater(zl, zr)
    hsl = (zl + hl) - zmax
    hsl = np.where(0.0 > hsl, 0.0, hsl)
    hsr = (zr + hr) - zmax
    hsr = np.where(0.0 > hsr, 0.0, hsr)
    ql = hsl * ul
    qr = hsr * ur
    cl = np.sqrt(g * hsl)
    cr = np.sqrt(g * hsr)
    sp = _greater(ul + cl, ur + cr)
    sp = np.where(0.0 > sp, 0.0, sp)
    sm = np.where((ur - cr) > (ul - cl), ul - cl, ur - cr)
    sm = np.where(sm > 0.0, 0.0, sm)
    d = sp - sm
    live = ~(eps > d)
    safe = np.where(live, d, 1.0)
    mean = np.where(live, (sp * ql - sm * qr) / safe, 0.0)
    jump = np.where(live, (sp * sm * (hsr - hsl)) / safe, 0.0)
    return ql, qr, jump, mean + jump, np.maximum(sp, -sm)


def _level_ghost(g, z, h, u, outward, level):
    """The ghost (z, h, q, u) of a stage boundary at ``level`` seen from an
    end state (z, h, u) whose outward direction is ``outward`` (+-1), as the
    engine forms a stage boundary's."""
    c = np.sqrt(g * h)
    out = (u * outward >= c) & (h > 0.0)
    hb = level - z
    hb = np.where(0.0 > hb, 0.0, hb)
    ub = np.where(-u * outward >= c, u, u + 2.0 * outward * (c - np.sqrt(g * hb)))
    ub = np.where(hb == 0.0, 0.0, ub)
    hb = np.where(out, h, hb)
    ub = np.where(out, u, ub)
    return hb, ub


# ---- the simulation ---------------------------------------------------------

class Network:
    """A simulation of a river network: reaches, junctions and structures.

    Reaches are `Reach` objects; each reach end is either joined by exactly
    one `Junction` or carries its reach's boundary (default: a wall).
    Structures are `Weir` and `Culvert` objects. The numerical settings
    (order, limiter, scheme, cfl, max_dt, g, epsilon, h0) are those of
    `Simulation`, except that ``limiter="adaptive"`` (a scenario's default)
    is van Albada's here: the reaches' reconstruction has no later-stage
    sharpening. Every reach must use the same friction law (or none).
    """

    #: Whether the stage's per-element and per-face passes run in the engine
    #: (plain C++, src/engine/network.cpp) or as their NumPy statements here,
    #: which give the same bits (the reference the engine is tested against).
    NATIVE = True

    def __init__(self, reaches: Sequence[Reach], junctions: Sequence[Junction] = (),
                 structures: Sequence[_Structure] = (), *, order: int = 2, limiter: str = "vanalbada",
                 scheme: str = "rk2", cfl: Optional[float] = None, max_dt: Optional[float] = None, g: float = 9.81,
                 epsilon: float = 1e-12, h0: float = 1e-12, time: float = 0.0) -> None:
        reaches = list(reaches)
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
        # The reaches' reconstruction has no later-stage sharpening: there
        # the adaptive limiter is van Albada's, which it is in every first
        # stage and at every steady state of a single channel too.
        self._slope_limiter = "vanalbada" if limiter == "adaptive" else limiter
        self.max_dt = math.inf if max_dt is None else _positive(max_dt, "max_dt")
        self.time = _positive(time, "time", allow_zero=True)
        self._cfl = cfl
        self._step = STEPPERS[scheme]
        n = mesh.size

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
        self.boundaries = []  # (slot, reach element end vertex, slot kind 0/1, Boundary)
        for r, reach in enumerate(self.reaches):
            for e in (0, 1):
                if (reach.name, e) in joined:
                    continue
                b = reach.boundaries[e] or make_boundary("reflective")
                if hasattr(b, "per_unit_width"):  # a discharge of the whole width: q = Q / b
                    b = b.per_unit_width(reach.width)
                v = 2 * int(mesh.offsets[r]) if e == 0 else 2 * int(mesh.offsets[r + 1]) - 1
                self.boundaries.append((2 * r + e, v, e, b, reach.width))

        laws = {r.friction_law for r in self.reaches} - {None}
        if len(laws) > 1:
            raise ValueError(f"every reach must use the same friction law, got {', '.join(sorted(laws))}")
        self.friction = Friction(laws.pop() if laws else "manning",
                                 np.concatenate([r.friction for r in self.reaches]))
        self._k, self._p = self.friction.factor(g)
        self._rough = bool(np.any(self._k > 0.0))

        # one domain for every reach, its vertex and slot values in one array
        # per quantity so that the faces gather both at once
        d = Domain(mesh, g=g, epsilon=epsilon, h0=h0, cfl=2.0 * cfl)
        self.domain = d
        self._all = {}
        for q in d.quantities:
            a = np.zeros(2 * n + mesh.slots)
            a[:] = 1.0 if q.name == "width" else 0.0
            self._all[q.name] = a
            q.vertex_values = a[: 2 * n].reshape(n, 2)
            q.boundary_values = a[2 * n:]
        zc = np.concatenate([r.bed for r in self.reaches])
        d.elevation.centroid_values[:] = zc
        d.elevation.vertex_values[:] = zc[:, None]
        d.area.centroid_values[:] = np.concatenate([r.depth for r in self.reaches])
        d.discharge.centroid_values[:] = np.concatenate([r.discharge for r in self.reaches])
        self._bed_ends = np.concatenate([np.stack((r.bed_nodes[:-1], r.bed_nodes[1:]), axis=1)
                                         for r in self.reaches])
        self._half = 0.5 * mesh.lengths
        self._stage_jump = np.zeros(n)
        self.widths = mesh.widths
        self._plan = self.widths * mesh.lengths

        # junctions: per end its face, vertex, sign and width
        ends = []
        for jn, j in enumerate(self.junctions):
            for name, e in j.ends:
                r = index[name]
                f = int(mesh.reach_faces[r, e])
                v = 2 * int(mesh.offsets[r]) if e == 0 else 2 * int(mesh.offsets[r + 1]) - 1
                ends.append((jn, f, v, 2 * n + 2 * r + e, 1.0 if e == 1 else -1.0, self.reaches[r].width))
        self._jend = np.array([x[0] for x in ends], dtype=np.int64)
        self._jface = np.array([x[1] for x in ends], dtype=np.int64)
        self._jvertex = np.array([x[2] for x in ends], dtype=np.int64)
        self._jslot = np.array([x[3] for x in ends], dtype=np.int64)
        self._jsign = np.array([x[4] for x in ends])
        self._jwidth = np.array([x[5] for x in ends])
        self._jmine = [np.flatnonzero(self._jend == jn) for jn in range(len(self.junctions))]
        self._jsign_of = [np.ascontiguousarray(self._jsign[m]) for m in self._jmine]
        self._jwidth_of = [np.ascontiguousarray(self._jwidth[m]) for m in self._jmine]
        nj = len(self.junctions)
        self._storage = np.array([j.storage for j in self.junctions])
        self._floor = np.array([min(self._bed_of_end(x) for x in j.ends) for j in self.junctions]) if nj else np.zeros(0)
        self.junction_level = np.zeros(nj)
        for jn, j in enumerate(self.junctions):
            if j.level is not None:
                self.junction_level[jn] = j.level
            else:
                stages = [self._end_stage(x) for x in j.ends]
                self.junction_level[jn] = sum(stages) / len(stages)
        self.junction_volume = self._storage * np.maximum(self.junction_level - self._floor, 0.0)
        self.junction_rate = np.zeros(nj)
        self.junction_flux = np.zeros(len(ends))
        self._saved_volume = self.junction_volume.copy()

        # structures: the elements on either side and their slots
        self._structure = []
        for s, (r, i) in zip(self.structures, mesh.structure_nodes):
            k = mesh.element(r, i - 1)
            self._structure.append((s, k, k + 1, 2 * n + 2 * len(self.reaches) + 2 * self.structures.index(s),
                                    self.reaches[r].width))
        self.structure_discharge = np.zeros(len(self.structures))
        self._uncapped = np.zeros(len(self.structures))
        self._last_dt = math.inf

        self.face_flux = np.zeros(mesh.face_left.size)
        self.face_jump = np.zeros(mesh.face_left.size)
        self.face_speed = np.zeros(mesh.face_left.size)
        self._imposed = np.full(mesh.face_left.size, np.nan)
        self._saved = (d.area.centroid_values.copy(), d.discharge.centroid_values.copy())
        self._q_before = np.zeros(n)
        self._update_derived()
        self.steps = 0
        self._recorder = None
        # the engine's passes work on these arrays in place, which never move
        self._w = np.zeros(n)
        self._end_faces = np.ascontiguousarray(mesh.end_faces)
        ptr = lambda a: a.ctypes.data  # noqa: E731
        from ..engine import LIMITERS
        self._reconstruct_arguments = (
            n, LIMITERS[self._slope_limiter], d.epsilon, ptr(mesh.centroids), ptr(self._half), ptr(mesh.left), ptr(mesh.right),
            ptr(self._bed_ends), ptr(d.elevation.centroid_values), ptr(d.height.centroid_values),
            ptr(d.velocity.centroid_values), ptr(self._w), ptr(self._all["elevation"]), ptr(self._all["height"]),
            ptr(self._all["area"]), ptr(self._all["velocity"]), ptr(self._stage_jump))
        self._face_arguments = (
            mesh.face_left.size, ptr(mesh.face_left), ptr(mesh.face_right), d.g, d.epsilon,
            ptr(self._all["elevation"]), ptr(self._all["height"]), ptr(self._all["velocity"]),
            ptr(self._all["discharge"]), ptr(self.face_jump), ptr(self.face_flux), ptr(self.face_speed))
        self._friction = np.ascontiguousarray(self._k, dtype=np.float64)
        self._friction_arguments = (
            d.epsilon, d.h0, ptr(self._friction), ptr(d.area.centroid_values), ptr(d.discharge.centroid_values),
            ptr(self._q_before), ptr(d.width.centroid_values), ptr(d.height.centroid_values),
            ptr(d.velocity.centroid_values))
        self._complete_arguments = (
            n, self.order, d.g, ptr(self._end_faces), ptr(mesh.lengths), ptr(self.face_jump),
            ptr(self._all["height"]), ptr(self._stage_jump), ptr(d.area.explicit_update),
            ptr(d.discharge.explicit_update))

        self._stage = self._stage_arguments()

    def _stage_arguments(self) -> "_NetworkStage":
        """The engine's view of the stage (``network_stage``): pointers into
        arrays that never move, kept alive by the network."""
        d, m = self.domain, self.mesh
        ns = len(self.structures)
        kinds, params = np.zeros(ns, dtype=np.int64), np.zeros((ns, 8))
        for i, s in enumerate(self.structures):
            if isinstance(s, Weir):
                params[i, :3] = (s.free_coefficient(d.g), s.width, s.crest)
            else:
                kinds[i] = 1
                params[i] = (s.invert, s.width, s.height, s.length, s.manning, s.entrance_loss, s.exit_loss,
                             s.coefficient)
        self._structure_table = (
            kinds, params,
            np.array([x[1] for x in self._structure], dtype=np.int64),
            np.array([x[3] for x in self._structure], dtype=np.int64),
            np.ascontiguousarray(m.structure_faces, dtype=np.int64),
            np.array([x[4] for x in self._structure], dtype=np.float64))
        self._junction_start = np.searchsorted(self._jend, np.arange(len(self.junctions) + 1)).astype(np.int64)
        assert np.all(np.diff(self._jend) >= 0)  # each junction's ends are together
        arrays = dict(
            zc=d.elevation.centroid_values, hc=d.height.centroid_values, ac=d.area.centroid_values,
            plan=self._plan, lengths=m.lengths, stage_jump=self._stage_jump, area_rate=d.area.explicit_update,
            discharge_rate=d.discharge.explicit_update, end_faces=self._end_faces,
            z=self._all["elevation"], h=self._all["height"], a=self._all["area"], u=self._all["velocity"],
            q=self._all["discharge"], face_left=m.face_left, face_right=m.face_right, face_jump=self.face_jump,
            face_flux=self.face_flux, face_speed=self.face_speed, imposed=self._imposed,
            structure_kind=kinds, structure_params=params, structure_left=self._structure_table[2],
            structure_slot=self._structure_table[3], structure_faces=self._structure_table[4],
            structure_width=self._structure_table[5], uncapped=self._uncapped,
            structure_discharge=self.structure_discharge, junction_start=self._junction_start,
            storage=self._storage, junction_level=self.junction_level, junction_rate=self.junction_rate,
            end_vertex=self._jvertex, end_slot=self._jslot, end_face=self._jface, end_sign=self._jsign,
            end_width=self._jwidth, end_flux=self.junction_flux,
            area=d.area.centroid_values, discharge=d.discharge.centroid_values, height=d.height.centroid_values,
            velocity=d.velocity.centroid_values, q_before=self._q_before, junction_volume=self.junction_volume,
            friction=self._friction, width=d.width.centroid_values, floor=self._floor)
        for name, a in arrays.items():
            want = np.int64 if a.dtype.kind == "i" else np.float64
            if a.dtype != want or not a.flags.c_contiguous:
                raise RuntimeError(f"the network's {name} array is not contiguous {want.__name__}")
        return _NetworkStage(n=m.size, faces=m.face_left.size, structures=ns, junctions=len(self.junctions),
                             order=self.order, g=d.g, epsilon=d.epsilon, cfl=self._cfl, h0=d.h0,
                             manning=int(self.friction.law == "manning"),
                             **{k: a.ctypes.data for k, a in arrays.items()})

    def _bed_of_end(self, end) -> float:
        r = [x.name for x in self.reaches].index(end[0])
        return float(self.reaches[r].bed_nodes[-1 if end[1] else 0])

    def _end_stage(self, end) -> float:
        r = [x.name for x in self.reaches].index(end[0])
        reach = self.reaches[r]
        k = -1 if end[1] else 0
        return float(reach.bed[k] + reach.depth[k])

    # ---- state -----------------------------------------------------------
    # gravity and the Courant number, as a Simulation has them
    g = Simulation.g
    cfl = Simulation.cfl

    def volume(self) -> float:
        """Stored volume (m^3): the reaches' b A dx in element order, then
        the junctions' storage."""
        a = self.domain.area.centroid_values
        if self.NATIVE:
            return _engine_function("openchannel_network_volume")(
                a.size, a.ctypes.data, self._plan.ctypes.data, self.junction_volume.size,
                self.junction_volume.ctypes.data)
        v = 0.0
        for k in range(self.mesh.size):
            v += a[k] * self._plan[k]
        for x in self.junction_volume:
            v += x
        return v

    def _update_derived(self) -> None:
        d = self.domain
        h = d.area.centroid_values / d.width.centroid_values
        d.height.centroid_values[:] = h
        u = d.discharge.centroid_values * h / (h * h + d.h0)
        d.velocity.centroid_values[:] = np.where(h >= d.epsilon, u, 0.0)
        self._update_levels()

    def _update_levels(self) -> None:
        """The levels of the junctions with storage from their volumes."""
        if self._storage.size:
            s = np.where(self._storage > 0.0, self._storage, 1.0)
            level = self._floor + self.junction_volume / s
            self.junction_level[:] = np.where(self._storage > 0.0, level, self.junction_level)

    # ---- one evaluation of the rates -------------------------------------
    def _reconstruct(self) -> None:
        from ..engine import LIMITERS as _codes
        d = self.domain
        h = d.height.centroid_values
        u = d.velocity.centroid_values
        zc = d.elevation.centroid_values
        hv, zv, uv, av = (d.height.vertex_values, d.elevation.vertex_values, d.velocity.vertex_values,
                          d.area.vertex_values)
        if self.order == 1:
            hv[:] = h[:, None]
            uv[:] = u[:, None]
            av[:] = d.area.centroid_values[:, None]
            self._stage_jump[:] = 0.0
            return
        if self.NATIVE:
            _engine_function("openchannel_network_reconstruct")(*self._reconstruct_arguments)
            return
        m = self.mesh
        x = m.centroids
        w = zc + h
        left, right = m.left, m.right
        has_l, has_r = left >= 0, right >= 0
        lj, rj = np.where(has_l, left, 0), np.where(has_r, right, 0)
        limiter = _LIMITER_FUNCTIONS[_codes[self._slope_limiter]]
        eps = d.epsilon

        def slopes(v, one_sided):
            dl = (v - v[lj]) / (x - x[lj])
            dr = (v[rj] - v) / (x[rj] - x)
            s = np.where(has_l & has_r, limiter(np.where(has_l, dl, 0.0), np.where(has_r, dr, 0.0)), 0.0)
            if one_sided:
                wet = h >= eps
                only_l = has_l & ~has_r & wet & (h[lj] >= eps)
                only_r = has_r & ~has_l & wet & (h[rj] >= eps)
                s = np.where(only_l, dl, s)
                s = np.where(only_r, dr, s)
            return s

        with np.errstate(divide="ignore", invalid="ignore"):
            sw = slopes(w, True) * self._half
            sh = slopes(h, True) * self._half
            su = slopes(u, False) * self._half
        sh = np.maximum(np.minimum(sh, h), -h)
        hr0, hr1 = h - sh, h + sh
        w0, w1 = w - sw, w + sw
        self._stage_jump[:] = w1 - w0
        ends = self._bed_ends
        hn0, hn1 = w0 - ends[:, 0], w1 - ends[:, 1]
        wet = (hn0 >= 0.0) & (hn1 >= 0.0) & (h >= eps)
        h0 = np.where(wet, hn0, hr0)
        h1 = np.where(wet, hn1, hr1)
        zv[:, 0] = np.where(wet, ends[:, 0], w0 - hr0)
        zv[:, 1] = np.where(wet, ends[:, 1], w1 - hr1)
        hv[:, 0], hv[:, 1] = h0, h1
        av[:] = hv
        uv[:, 0] = np.where(h0 < eps, 0.0, u - su)
        uv[:, 1] = np.where(h1 < eps, 0.0, u + su)

    def _fill_reach_ends(self, t: float) -> None:
        """The slots of the reach ends that carry a boundary, and the face
        fluxes those boundaries impose (NaN elsewhere)."""
        d = self.domain
        z, h, q, u = (self._all[k] for k in ("elevation", "height", "discharge", "velocity"))
        self._imposed[:] = np.nan
        for slot, v, kind, b, width in self.boundaries:
            inside = (float(z[v]), float(h[v]), float(q[v]), float(u[v]))
            (zb, hb, qb, ub), imposed = b.condition(inside, kind, t, d.g)
            s = 2 * self.mesh.size + slot
            z[s], h[s], q[s], u[s] = zb, hb, qb, ub
            if imposed is not None:
                f = self.mesh.reach_faces[slot // 2, kind]
                self._imposed[f] = imposed

    def _fill_boundaries(self, t: float) -> None:
        """Every slot for time t: the NumPy statement of the boundaries and
        of the engine's ``openchannel_network_prepare`` before its faces."""
        d = self.domain
        z, h, q, u = (self._all[k] for k in ("elevation", "height", "discharge", "velocity"))
        self._fill_reach_ends(t)
        # structures: each side sees the mirror of its own end state about
        # the structure's velocity
        for i, (s, kl, kr, slot, width) in enumerate(self._structure):
            wl = d.elevation.centroid_values[kl] + d.height.centroid_values[kl]
            wr = d.elevation.centroid_values[kr] + d.height.centroid_values[kr]
            qs = self._capped(i, s.discharge(float(wl), float(wr), d.g), self._last_dt) / width
            self.structure_discharge[i] = qs * width
            for v, sl in ((2 * kl + 1, slot), (2 * kr, slot + 1)):
                hv = h[v]
                us = qs / hv if hv >= d.epsilon else 0.0
                ug = 2.0 * us - u[v]
                z[sl], h[sl], u[sl], q[sl] = z[v], hv, ug, hv * ug
        if self.junctions:
            self._fill_junctions()

    def _capped(self, i: int, qs: float, dt: float) -> float:
        """Structure i's discharge qs held, over a stage of dt, to what would
        equalise the levels of its two elements and to half of the
        upstream element's volume; the law's own value is kept in _uncapped."""
        self._uncapped[i] = qs
        if qs == 0.0:
            return 0.0
        d = self.domain
        _, kl, kr, _, _ = self._structure[i]
        up, down = (kl, kr) if qs > 0.0 else (kr, kl)
        w = d.elevation.centroid_values + d.height.centroid_values
        pu, pd = self._plan[up], self._plan[down]
        cap = min(abs(w[up] - w[down]) * pu * pd / (pu + pd), 0.5 * d.area.centroid_values[up] * pu) / dt
        return math.copysign(min(abs(qs), cap), qs)

    def _junction_ghosts(self, level_of_end):
        """Ghost heights and velocities of the junction ends at the given levels."""
        z, h, u = (self._all[k][self._jvertex] for k in ("elevation", "height", "velocity"))
        return _level_ghost(self.domain.g, z, h, u, self._jsign, level_of_end)

    def _end_fluxes(self, level_of_end):
        """Face fluxes into the junctions (sigma b F per end) at the given levels."""
        d = self.domain
        a = self._all
        hb, ub = self._junction_ghosts(level_of_end)
        zv = a["elevation"][self._jvertex]
        hv, uv = a["height"][self._jvertex], a["velocity"][self._jvertex]
        down = self._jsign > 0.0
        zl, hl, ul = np.where(down, zv, zv), np.where(down, hv, hb), np.where(down, uv, ub)
        zr, hr, ur = zv, np.where(down, hb, hv), np.where(down, ub, uv)
        flux = hll_faces(d.g, d.epsilon, zl, hl, ul, zr, hr, ur)[3]
        return self._jsign * self._jwidth * flux

    def _fill_junctions(self) -> None:
        a = self._all
        level = self.junction_level
        for jn in np.flatnonzero(self._storage == 0.0):
            level[jn] = self._balanced_level_reference(int(jn))
        hb, ub = self._junction_ghosts(level[self._jend])
        s = self._jslot
        a["elevation"][s] = a["elevation"][self._jvertex]
        a["height"][s] = hb
        a["area"][s] = hb
        a["velocity"][s] = ub
        a["discharge"][s] = hb * ub

    def _unbalanced(self, jn: int, eta: float) -> SimulationError:
        return SimulationError(
            f"junction {self.junctions[jn].name!r} has no water level at which its flows balance at "
            f"t = {self.time:.9g} s; give it a storage area",
            time=self.time, element=-1, quantity="junction level", value=float(eta))

    def _balanced_level_reference(self, jn: int) -> float:
        """The level at which the fluxes into junction jn (without storage)
        balance: the NumPy statement of the engine's
        ``openchannel_balanced_level``, in its order (the reference the native solve is tested against):
        the sum decreases with the level; regula falsi with Illinois' rule on
        a bracket grown from the last level."""
        mine = self._jend == jn
        levels = self.junction_level[self._jend].copy()

        def total(eta):
            levels[mine] = eta
            t = 0.0
            for x in self._end_fluxes(levels)[mine]:  # in end order
                t += x
            return float(t)

        a = self._all
        zv = a["elevation"][self._jvertex[mine]]
        hv = a["height"][self._jvertex[mine]]
        low = float(np.min(zv))
        scale = float(np.max(zv + hv) - low) + 1e-3
        eta = float(self.junction_level[jn])
        f = total(eta)
        if f == 0.0:
            return eta
        step = 1e-3 * scale
        lo, flo = eta, f
        for _ in range(80):
            hi = lo + step if flo > 0.0 else lo - step
            if flo < 0.0 and hi < low:
                hi = low
            fhi = total(hi)
            if fhi == 0.0:
                return hi
            if (fhi > 0.0) != (flo > 0.0):
                break
            if flo < 0.0 and hi == low:
                return low  # every end is dry at the lowest bed and still water leaves: none to balance
            lo, flo = hi, fhi
            step *= 2.0
        else:
            raise self._unbalanced(jn, eta)
        side = 0
        for _ in range(100):
            eta = (lo * fhi - hi * flo) / (fhi - flo)
            if not (min(lo, hi) < eta < max(lo, hi)):
                eta = 0.5 * (lo + hi)
            f = total(eta)
            if f == 0.0 or abs(hi - lo) <= 4e-16 * (abs(lo) + abs(hi)):
                break
            if (f > 0.0) == (fhi > 0.0):
                hi, fhi = eta, f
                if side == 1:
                    flo *= 0.5
                side = 1
            else:
                lo, flo = eta, f
                if side == -1:
                    fhi *= 0.5
                side = -1
        return eta

    def _face_pass(self) -> None:
        if self.NATIVE:
            _engine_function("openchannel_network_faces")(*self._face_arguments)
            return
        d = self.domain
        m = self.mesh
        a = self._all
        L, R = m.face_left, m.face_right
        z, h, u, q = a["elevation"], a["height"], a["velocity"], a["discharge"]
        ql, qr, jump, flux, speed = hll_faces(d.g, d.epsilon, z[L], h[L], u[L], z[R], h[R], u[R])
        q[L] = ql
        q[R] = qr
        self.face_jump[:] = jump
        self.face_flux[:] = flux
        self.face_speed[:] = speed

    def evaluate(self, t: float, bound: float) -> float:
        """Reconstruct, fill every slot for time t, call the flux module once
        for the whole network, complete the mass fluxes (jump terms,
        boundaries, junctions, structures) and add the bed-slope source.
        Returns the step; the rates are in the explicit updates and
        ``junction_rate``."""
        d = self.domain
        m = self.mesh
        self._reconstruct()
        if self.NATIVE:
            self._fill_reach_ends(t)
            bound_out = ctypes.c_double()
            failed = _engine_function("openchannel_network_prepare")(
                ctypes.byref(self._stage), self._last_dt, bound, ctypes.byref(bound_out))
            if failed:
                raise self._unbalanced(failed - 1, float(self.junction_level[failed - 1]))
            dt = channel_domain_ext.compute_fluxes_channel_ext(bound_out.value, d, *d.quantities)
            if not dt > 0.0:
                raise SimulationError(f"the flux module returned the time step {plain(dt)} at t = {t:.9g} s",
                                      time=t, element=-1, quantity="max_speed_array", value=float(dt))
            self._last_dt = dt
            _engine_function("openchannel_network_finish")(ctypes.byref(self._stage), dt)
            return dt
        self._fill_boundaries(t)
        self._face_pass()
        store = self._storage > 0.0
        if np.any(store):
            speeds = np.zeros(len(self.junctions))
            np.add.at(speeds, self._jend, self._jwidth * self.face_speed[self._jface])
            with np.errstate(divide="ignore"):
                limit = np.where(store & (speeds > d.epsilon), 0.5 * self._cfl * self._storage / speeds, math.inf)
            bound = min(bound, float(np.min(limit)))
        dt = channel_domain_ext.compute_fluxes_channel_ext(bound, d, *d.quantities)
        if not dt > 0.0:
            raise SimulationError(f"the flux module returned the time step {plain(dt)} at t = {t:.9g} s",
                                  time=t, element=-1, quantity="max_speed_array", value=float(dt))
        rate = d.area.explicit_update
        if self.NATIVE:
            # the jump terms and the bed-slope source at once
            _engine_function("openchannel_network_complete")(*self._complete_arguments)
        else:
            jump = self.face_jump
            rate -= (jump[m.end_faces[:, 1]] - jump[m.end_faces[:, 0]]) / m.lengths
        imposed = self._imposed
        # structures: the discharge, held within what the stage can take
        self._last_dt = dt
        for i, (s, kl, kr, slot, width) in enumerate(self._structure):
            qs = self._capped(i, self._uncapped[i], dt)
            self.structure_discharge[i] = qs
            imposed[m.structure_faces[i]] = qs / width
        if self.junctions:
            into = self._jsign * self._jwidth * self.face_flux[self._jface]
            for jn in np.flatnonzero(~store):
                mine = np.flatnonzero(self._jend == jn)
                rest = 0.0
                for x in into[mine]:  # in end order
                    rest += float(x)
                big = mine[int(np.argmax(np.abs(into[mine])))]
                imposed[self._jface[big]] = self.face_flux[self._jface[big]] - self._jsign[big] * rest / self._jwidth[big]
        faces = np.flatnonzero(~np.isnan(imposed))
        if faces.size:
            delta = imposed[faces] - self.face_flux[faces]
            n2 = 2 * m.size
            for f, dl in zip(faces, delta):
                lv, rv = m.face_left[f], m.face_right[f]
                if lv < n2:
                    rate[lv // 2] -= dl / m.lengths[lv // 2]
                if rv < n2:
                    rate[rv // 2] += dl / m.lengths[rv // 2]
            self.face_flux[faces] = imposed[faces]
        if self.junctions:
            into = self._jsign * self._jwidth * self.face_flux[self._jface]
            self.junction_flux[:] = into
            self.junction_rate[:] = 0.0
            np.add.at(self.junction_rate, self._jend, np.where(store[self._jend], into, 0.0))
        if self.order == 2 and not self.NATIVE:
            g2 = d.g * 0.5
            hv = d.height.vertex_values
            h0, h1 = hv[:, 0], hv[:, 1]
            s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * self._stage_jump
            d.discharge.explicit_update += s / m.lengths
        return dt

    def courant_limit(self):
        """(dt, element): the smallest Courant limit of the last flux call."""
        d = self.domain
        s = d.max_speed_array
        live = s > d.epsilon
        if not np.any(live):
            return math.inf, -1
        m = self.mesh
        with np.errstate(divide="ignore", invalid="ignore"):
            own = d.CFL * 0.5 * m.lengths / s
            nb = m.neighbours[:, 1]
            nxt = np.where(nb >= 0, 0.5 * d.CFL * m.lengths[np.maximum(nb, 0)] / s, math.inf)
            lim = np.where(live, np.minimum(own, nxt), math.inf)
        k = int(np.argmin(lim))
        return float(lim[k]), k

    def boundary_fluxes(self):
        """(inflow, outflow) of the last evaluation: discharges (m^3/s) into
        the network and out of it through its boundary faces."""
        inflow = outflow = 0.0
        for slot, v, kind, b, width in self.boundaries:
            f = self.face_flux[self.mesh.reach_faces[slot // 2, kind]] * width
            if kind == 0:
                inflow += f
            else:
                outflow += f
        return inflow, outflow

    def advance(self, dt: float, t_end: float) -> None:
        """U += dt U' in the elements and the junctions, the checks, friction."""
        d = self.domain
        a, q = d.area.centroid_values, d.discharge.centroid_values
        if self.NATIVE:
            largest = ctypes.c_double()
            code = _engine_function("openchannel_network_advance")(ctypes.byref(self._stage), dt,
                                                                   ctypes.byref(largest))
            if code == 0:
                return
            # the checks, then friction and the levels as the engine does them
            scale = largest.value
            if code == 1:
                self._check(a, q, dt, t_end, scale)
            self._low_junctions(dt, t_end, scale)
            _engine_function("openchannel_network_friction_and_derived")(
                a.size, dt, int(self.friction.law == "manning"), *self._friction_arguments)
            _engine_function("openchannel_network_levels")(ctypes.byref(self._stage))
            return
        scale = float(np.max(a)) if a.size else 0.0
        self._q_before[:] = q
        a += dt * d.area.explicit_update
        q += dt * d.discharge.explicit_update
        self.junction_volume += dt * self.junction_rate
        self._check(a, q, dt, t_end, scale)
        self._low_junctions(dt, t_end, scale)
        if self._rough:
            wet = (self._k > 0.0) & (a >= d.epsilon)
            aw = a[wet]
            hp = aw * aw * np.array([math.cbrt(v) for v in aw]) if self.friction.law == "manning" else aw * aw
            q[wet] /= 1.0 + dt * self._k[wet] * np.abs(self._q_before[wet]) / hp
            q[(self._k > 0.0) & ~wet] = 0.0
        self._update_derived()

    def _low_junctions(self, dt: float, t_end: float, scale: float) -> None:
        """A junction volume below 0: round-off is set to 0, more is an error."""
        low = self.junction_volume < 0.0
        if np.any(low):
            jn = int(np.argmin(self.junction_volume))
            v = float(self.junction_volume[jn])
            if v < -NEGATIVE_TOLERANCE * max(scale * float(np.max(self._plan)), float(np.max(self.junction_volume))):
                raise SimulationError(f"the step to t = {t_end:.9g} s (dt = {dt:.3g} s) emptied junction "
                                      f"{self.junctions[jn].name!r} below its floor: volume {plain(v)} m^3",
                                      time=t_end, element=-1, quantity="junction volume", value=v)
            self.junction_volume[low] = 0.0

    def _check(self, a, q, dt: float, t_end: float, scale: float) -> None:
        """The finite and positivity checks of an update; round-off
        negatives are set to 0."""
        for values, name in ((a, "height"), (q, "discharge")):
            bad = np.flatnonzero(~np.isfinite(values))
            if bad.size:
                k = int(bad[0])
                raise SimulationError(f"the step to t = {t_end:.9g} s (dt = {dt:.3g} s) made the {name} of element "
                                      f"{k} {plain(float(values[k]))}", time=t_end, element=k, quantity=name,
                                      value=float(values[k]))
        k = int(np.argmin(a)) if a.size else 0
        if a.size and a[k] < -NEGATIVE_TOLERANCE * scale:
            raise SimulationError(f"the step to t = {t_end:.9g} s (dt = {dt:.3g} s) made the height of element {k} "
                                  f"negative: {plain(float(a[k]))} m", time=t_end, element=k, quantity="height",
                                  value=float(a[k]))
        negative = a < 0.0
        a[negative] = 0.0
        q[negative] = 0.0

    def save(self) -> None:
        """Keep a copy of the elements' area and discharge and the junctions' volumes."""
        d = self.domain
        self._saved[0][:] = d.area.centroid_values
        self._saved[1][:] = d.discharge.centroid_values
        self._saved_volume[:] = self.junction_volume

    def restore(self) -> None:
        """Back to the state of the last ``save``."""
        d = self.domain
        d.area.centroid_values[:] = self._saved[0]
        d.discharge.centroid_values[:] = self._saved[1]
        self.junction_volume[:] = self._saved_volume
        self._update_derived()

    def average_with_saved(self) -> None:
        """Replace the state by its mean with the saved one (the last stage of RK2)."""
        d = self.domain
        d.area.centroid_values[:] = (d.area.centroid_values + self._saved[0]) * 0.5
        d.discharge.centroid_values[:] = (d.discharge.centroid_values + self._saved[1]) * 0.5
        self.junction_volume[:] = (self.junction_volume + self._saved_volume) * 0.5
        self._update_derived()

    def combine_with_saved(self, w: float) -> None:
        """Replace the state U by saved + w (U - saved) (RK3's combinations)."""
        d = self.domain
        for values, saved in ((d.area.centroid_values, self._saved[0]),
                              (d.discharge.centroid_values, self._saved[1]),
                              (self.junction_volume, self._saved_volume)):
            values[:] = saved + w * (values - saved)
        self._update_derived()

    def keep_rates(self) -> None:
        """Nothing to keep: a network's limiters do not read the first stage's rates."""

    def first_stage(self) -> None:
        """Nothing to reset (see keep_rates)."""

    # ---- time loop -------------------------------------------------------
    def step(self, bound: Optional[float] = None) -> StepInfo:
        """Advance one time step of at most ``bound`` (and ``max_dt``) seconds."""
        limit = self.max_dt if bound is None else min(self.max_dt, float(bound))
        v0 = self.volume()
        t = self.time
        dt, courant_dt, element, inflow, outflow = self._step(self, t, limit)
        self.time = t + dt
        self.steps += 1
        v1 = self.volume()
        return StepInfo(time=self.time, dt=dt, courant_dt=courant_dt, element=element,
                        courant_limited=not dt >= limit, inflow=inflow, outflow=outflow, volume=v1,
                        continuity_error=(v1 - v0) - (inflow - outflow))

    def state(self) -> dict:
        """Copies of h, u, q and stage per element, the junctions' levels and
        the structures' discharges."""
        d = self.domain
        h = d.height.centroid_values.copy()
        return {"h": h, "u": d.velocity.centroid_values.copy(), "q": d.discharge.centroid_values.copy(),
                "stage": d.elevation.centroid_values + h, "junction_level": self.junction_level.copy(),
                "structure_discharge": self.structure_discharge.copy()}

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
            out.append((name, one.x[0], int(self.mesh.offsets[r]) + one.left[0],
                        int(self.mesh.offsets[r]) + one.right[0], one.weight[0], self.reaches[r].width))
        if len({o[0] for o in out}) != len(out):
            raise ValueError("a gauge name is given twice")
        plan = GaugePlan(tuple(o[0] for o in out), np.array([o[1] for o in out]),
                         np.array([o[2] for o in out], dtype=np.int32), np.array([o[3] for o in out], dtype=np.int32),
                         np.array([o[4] for o in out]))
        self._gauge_widths = np.array([o[5] for o in out])
        return plan

    def gauge_row(self, plan: GaugePlan) -> np.ndarray:
        """Stage, depth, velocity and the discharge Q = b q at every station
        now, in the gauge row's order: each v_L + w (v_R - v_L) of the two
        elements around it (Q with the station's reach width)."""
        d = self.domain
        h = d.height.centroid_values
        values = (d.elevation.centroid_values + h, h, d.velocity.centroid_values, d.discharge.centroid_values)
        left, right, w = plan.left, plan.right, plan.weight
        row = [v[left] + w * (v[right] - v[left]) for v in values]
        row[3] = self._gauge_widths * row[3]
        return np.concatenate(row)

    def run(self, until: float, outputs: Optional[Sequence[float]] = None,
            callback: Optional[Callable[[StepInfo], None]] = None, *, max_steps: int = DEFAULT_MAX_STEPS,
            gauges=None, gauge_interval: Optional[float] = None,
            steady: Optional[float] = None) -> "NetworkResult":
        """Run to ``until`` and return the snapshots at ``outputs`` (default:
        ``until``); steps are shortened to land on each output time.
        ``gauges`` ({name: "reach:x"}) records time series at stations on
        the reaches, every step or every ``gauge_interval`` seconds, as the
        result's ``gauges`` (a `GaugeTable`, x along each station's reach).
        ``steady``, a tolerance, stops the run once the network is steady,
        as `Simulation.run` does (see `steady_residual`, checked every
        ``Simulation.STEADY_CHECK_STEPS`` steps): the last snapshot is then
        the steady state and the result's ``steady_time`` its time."""
        until = _positive(until, "until", allow_zero=True)
        if steady is not None and not (is_number(steady) and math.isfinite(steady) and steady > 0.0):
            raise ValueError(f"steady must be a positive tolerance, got {plain(steady)}")
        times, targets = output_times(outputs, until, self.time)
        log = StepLog(capacity_limit=int(max_steps))
        snaps = []
        v_start = self.volume()
        recorder = None
        if gauges is not None:
            if gauge_interval is not None:
                gauge_interval = _positive(gauge_interval, "gauge_interval")
            plan = self.gauge_plan(gauges)
            recorder = GaugeRecorder(plan, self.time, until, gauge_interval)
            recorder.add(np.array([self.time]), self.gauge_row(plan)[None, :])
            user = callback

            def callback(info, user=user):
                recorder.add(np.array([self.time]), self.gauge_row(plan)[None, :])
                if user is not None:
                    user(info)
        self._recorder = recorder
        self._envelope = Envelope.empty(self.mesh.size, self.time)
        self._track_envelope(start=True)
        self._envelope.started()
        steady_time = None
        checked = 0
        try:
            for target in targets:
                while self.time < target and steady_time is None:
                    if log.size >= max_steps:
                        raise SimulationError(f"the run reached its step limit (max_steps = {int(max_steps)}) at "
                                              f"t = {self.time:.9g} s", time=self.time, element=-1,
                                              quantity="steps", value=float(log.size))
                    remaining = target - self.time
                    info = self.step(remaining)
                    if info.dt >= remaining:
                        self.time = info.time = float(target)
                    log.append(info)
                    self._track_envelope()
                    if callback is not None:
                        callback(info)
                    if steady is not None and log.size - checked >= Simulation.STEADY_CHECK_STEPS:
                        checked = log.size
                        if self.steady_residual(log.last_dt) <= steady:
                            steady_time = self.time
                if steady_time is not None:
                    # the outputs passed so far, and the steady state
                    times = np.append(times[: len(snaps)], self.time)
                    snaps.append(self.state())
                    break
                if target in times:
                    snaps.append(self.state())
        except SimulationError as exc:
            exc.result = self._result(times[: len(snaps)], snaps, log, v_start)
            raise
        result = self._result(times, snaps, log, v_start)
        result.steady_time = steady_time
        return result

    def _track_envelope(self, start: bool = False) -> None:
        """The run's envelope set from (``start``) or moved out to the current
        state, by the engine's envelope pass (Q = b q with each element's width)."""
        d = self.domain
        arrays = (d.elevation.centroid_values, d.height.centroid_values, d.velocity.centroid_values,
                  d.discharge.centroid_values, self.widths)
        _engine_function("openchannel_envelope")(
            self.mesh.size, *(a.ctypes.data for a in arrays), self.time, int(start),
            self._envelope.rows.ctypes.data)

    def steady_residual(self, dt: float) -> float:
        """The largest relative change per step of the current state:
        max(max|dA/dt| dt / max A, max|dQ/dt| dt / max|Q|, max|dV/dt| dt /
        max V) over the elements and the junctions' stored volumes V, with
        friction at its explicit rate and a step dt (s); a scale that is 0
        leaves its term out. The evaluation leaves the run's course as it
        was (the junction levels and structure discharges are put back)."""
        kept = (self.junction_level.copy(), self.structure_discharge.copy(), self._uncapped.copy(),
                self.junction_rate.copy(), self.junction_flux.copy(), self._last_dt)
        try:
            self.evaluate(self.time, math.inf)
            d = self.domain
            a, q = d.area.centroid_values, d.discharge.centroid_values
            dq = d.discharge.explicit_update.copy()
            k = self._k
            p = self._p if np.ndim(self._p) == 0 else self._p[(k > 0.0) & (a >= d.epsilon)]
            wet = (k > 0.0) & (a >= d.epsilon)
            dq[wet] -= k[wet] * np.abs(q[wet]) * q[wet] / a[wet] ** p
            terms = [(float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(a)))),
                     (float(np.max(np.abs(dq))), float(np.max(np.abs(q))))]
            if self.junction_volume.size:
                terms.append((float(np.max(np.abs(self.junction_rate))), float(np.max(self.junction_volume))))
        finally:
            self.junction_level[:], self.structure_discharge[:], self._uncapped[:] = kept[:3]
            self.junction_rate[:], self.junction_flux[:] = kept[3:5]
            self._last_dt = kept[5]
        out = 0.0
        for rate, scale in terms:
            if scale > 0.0:
                out = max(out, rate * dt / scale)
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
                      "g": self.g, "cells": n, "epsilon": self.domain.epsilon, "h0": self.domain.h0},
            gauges=None if self._recorder is None else self._recorder.table(width=self._gauge_widths),
            envelope=self._envelope.upto(self.time),
        )

    def __repr__(self) -> str:
        return (f"Network({len(self.reaches)} reaches, {len(self.junctions)} junctions, "
                f"{len(self.structures)} structures, {self.mesh.size} elements, t={self.time:g})")


_functions: dict = {}

_P, _I64, _D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_double
#: The engine's network functions by C name: (result type, argument types).
_SIGNATURES = {
    "openchannel_balanced_level": (ctypes.c_int, [ctypes.c_int32] + [_P] * 5 + [_D] * 3
                                   + [ctypes.POINTER(ctypes.c_double)]),
    "openchannel_network_reconstruct": (None, [_I64, ctypes.c_int, _D] + [_P] * 14),
    "openchannel_network_faces": (None, [_I64, _P, _P, _D, _D] + [_P] * 7),
    "openchannel_network_complete": (None, [_I64, ctypes.c_int, _D] + [_P] * 7),
    "openchannel_network_friction_and_derived": (None, [_I64, _D, ctypes.c_int, _D, _D] + [_P] * 7),
    "openchannel_network_volume": (ctypes.c_double, [_I64, _P, _P, _I64, _P]),
    "openchannel_network_prepare": (ctypes.c_int64, [_P, _D, _D, ctypes.POINTER(ctypes.c_double)]),
    "openchannel_network_finish": (None, [_P, _D]),
    "openchannel_network_advance": (ctypes.c_int, [_P, _D, ctypes.POINTER(ctypes.c_double)]),
    "openchannel_network_levels": (None, [_P]),
    "openchannel_structure_discharge": (ctypes.c_double, [ctypes.c_int32, _P, _D, _D, _D]),
    "openchannel_envelope": (None, [_I64, _P, _P, _P, _P, _P, _D, ctypes.c_int, _P]),
}


class _NetworkStage(ctypes.Structure):
    """The engine's ``network_stage`` (src/engine/network.hpp), field for field."""

    _fields_ = ([(k, ctypes.c_int64) for k in ("n", "faces", "structures", "junctions", "order")]
                + [(k, ctypes.c_double) for k in ("g", "epsilon", "cfl")]
                + [(k, ctypes.c_void_p) for k in (
                    "zc", "hc", "ac", "plan", "lengths", "stage_jump", "area_rate", "discharge_rate",
                    "end_faces", "z", "h", "a", "u", "q", "face_left", "face_right", "face_jump",
                    "face_flux", "face_speed", "imposed", "structure_kind", "structure_params",
                    "structure_left", "structure_slot", "structure_faces", "structure_width", "uncapped",
                    "structure_discharge", "junction_start", "storage", "junction_level", "junction_rate",
                    "end_vertex", "end_slot", "end_face", "end_sign", "end_width", "end_flux",
                    "area", "discharge", "height", "velocity", "q_before", "junction_volume", "friction",
                    "width", "floor")]
                + [("h0", ctypes.c_double), ("manning", ctypes.c_int64)])


def _engine_function(name: str):
    """A network function of the loaded engine library by its C name (looked
    up once, without loading the library again)."""
    f = _functions.get(name)
    if f is None:
        import os

        from .. import _engine

        mode = getattr(os, "RTLD_NOLOAD", 0) | getattr(os, "RTLD_NOW", 0)
        f = getattr(ctypes.CDLL(_engine.__file__, mode=mode), name)
        f.restype, f.argtypes = _SIGNATURES[name]
        _functions[name] = f
    return f


def _np_limiter(kind):
    def minmod(a, b):
        out = np.where(np.abs(a) < np.abs(b), a, b)
        return np.where(a * b > 0.0, out, 0.0)

    def van_leer(a, b):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(a * b > 0.0, 2.0 * a * b / (a + b), 0.0)

    def mc(a, b):
        m = np.minimum(np.minimum(np.abs(0.5 * (a + b)), 2.0 * np.abs(a)), 2.0 * np.abs(b))
        return np.where(a * b > 0.0, np.sign(a) * m, 0.0)

    def van_albada(a, b):
        e = 1e-300
        return np.where(a * b > 0.0, (a * (b * b + e) + b * (a * a + e)) / (a * a + b * b + 2.0 * e), 0.0)

    return {0: minmod, 1: van_leer, 2: mc, 3: van_albada}[kind]


_LIMITER_FUNCTIONS = {k: _np_limiter(k) for k in range(4)}


@dataclass
class ReachResult:
    """One reach's snapshots: centroids x, bed z, and (times, elements) h, u, q, stage."""

    name: str
    times: np.ndarray
    x: np.ndarray
    z: np.ndarray
    h: np.ndarray
    u: np.ndarray
    q: np.ndarray
    stage: np.ndarray
    width: float
    #: The reach's part of the run's envelope.
    envelope: Optional[Envelope] = None

    @property
    def discharge(self) -> np.ndarray:
        """Total discharge ``width * q`` (m^3/s), (output times, elements)."""
        return self.width * self.q


@dataclass
class NetworkResult:
    """Snapshots of a network run on the flat element numbering (reach after
    reach), the junctions' levels and the structures' discharges at each
    output time, and the step diagnostics."""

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
    #: The extremes over the run at every element (see ``model.envelope``).
    envelope: Optional[Envelope] = None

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
                           None if self.envelope is None else self.envelope.select(s))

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
        fig = network_figure(self, name=name)
        if path is not None:
            fig.savefig(path, dpi=100)
        return fig
