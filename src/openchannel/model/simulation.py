"""The simulation: initial state, boundaries, numerics and the time loop."""

from __future__ import annotations

import math
from numbers import Integral
from typing import Callable, Optional, Sequence

import numpy as np

from .._numbers import plain
from ..outputs.cf import STEP_VARIABLES, VARIABLES
from .. import engine as _native
from .arguments import _check_methods, _field, _positive, numerical_settings  # noqa: F401
from .boundaries import NormalDepth, make_boundary
from .lateral import make_laterals
from ..engine import StepError
from .gauges import GaugeRecorder, plan_gauges, station_widths
from .given import StageValues
from .layout import Layout, Part, WidthSlice as _WidthSlice
from .bed import Bed
from .mesh import Mesh
from .restart import boundary_from as _boundary_from, saved_geometry, saved_model_state, saved_state  # noqa: F401
from .result import (DEFAULT_MAX_STEPS, NEGATIVE_TOLERANCE, Diagnostics, Result, RunSummary,  # noqa: F401
                     SimulationError, StepLimitError, StepLog, output_times)
from .run import check_run, run_model
from .widths import Width
from .channel_sections import channel_sections, section_boundary
from .sources import FRICTION_LAWS, Friction
from .stepping import StepInfo
from .structures import _Structure, interior_node, structure_form

__all__ = ["Simulation", "Result", "Diagnostics", "RunSummary", "SimulationError", "StepLimitError",
           "StepLog", "DEFAULT_MAX_STEPS", "VARIABLES", "STEP_VARIABLES"]

class Simulation:
    """A one-dimensional open-channel simulation of a rectangular channel of
    width b(x), or of a channel of cross sections (``section=``, ``sections=``).

    Parameters
    ----------
    mesh : Mesh or sequence of node coordinates
    bed : number, function z(x), N + 1 node values, N element values or
        (N, 2) element end values
        Bed elevation (m); a function is evaluated at the nodes. Between
        nodes the bed is linear; element i's bed level is the mean of its
        two ends. Element values make flat elements with a step at every
        node where two levels differ (a sill, a drop), and end values a
        bed linear in each element with steps where neighbours' ends
        differ; see ``bed``.
    depth, stage : number, function of x, or N values
        The initial water: give exactly one. A stage below the bed leaves the
        element dry. A negative depth is refused.
    q, Q, velocity : number, function of x, or N values
        The initial discharge per unit width q (m^2/s), the total discharge
        Q = b q (m^3/s) or the velocity (m/s); at most one; default still
        water. ``discharge=`` is q, as before.
    upstream, downstream : Boundary, type name or mapping
        Boundary at x_0 (slot 0) and at x_N (slot 1); see ``boundaries``.
    lateral : inflow, or a sequence of them
        Lateral inflows (``PointInflow`` in m^2/s per unit width at a
        point, ``ReachInflow`` in m^2/s per metre along a reach, or their
        mappings); see ``lateral``. They add to the mass only and count as
        inflow in the step diagnostics.
    manning, chezy, darcy, linear : number or N values
        Bed friction per element, by one law at most: Manning's n
        (s m^-1/3), Chezy's C (m^1/2/s, positive), the Darcy-Weisbach
        factor f or the linear (laminar) law's k (m/s, S_f = k u / (g h));
        see ``sources``. None of them: frictionless.
    order : 1 or 2
        Reconstruction order.
    limiter : "adaptive" (default), "vanalbada", "minmod", "vanleer" or "mc"
        Slope limiter of the second-order reconstruction; see
        ``engine``. "adaptive" is van Albada's in a step's first stage
        and at steady states, sharpened towards superbee at moving fronts,
        where a moving water level has a jump or a kink (it acts in the
        later stages of rk2, rk3 and ssprk43; with euler it is van Albada's).
    scheme : "ssprk43" (the four-stage SSP Runge-Kutta method of third
        order, whose stages are steps of dt / 2; default), "rk3" (Shu and
        Osher's three-stage SSP Runge-Kutta of third order), "rk2" (of second order), "euler"
        or "hancock" (one-stage MUSCL-Hancock of second order, one flux sweep
        per step, friction implicit in its predictor and held at the step's
        middle in its update; best with limiter="mc"; its steady states do
        not depend on the step, and `residual` reads its own step's rates;
        see the guide's numerics page)
    cfl : float or None
        Courant number: a step is at most cfl * dx / s, with s the largest
        wave speed at the element's faces. Heights stay non-negative at
        every stage while the stage's own step keeps dt_stage * s / dx <=
        1/2, i.e. cfl <= 1/2 for euler, rk2 and rk3 and cfl <= 1 for
        ssprk43 (see ``stepping`` and the guide); the Runge-Kutta schemes
        check their later stages against that bound and take the step
        again, shorter, when the first stage sped the flow up past it.
        hancock keeps them non-negative up to cfl = 1 (an element that
        its step would take below 0 takes its faces at first order). None
        (the default) takes the scheme's own (``DEFAULT_CFL``): 0.49, 2 %
        below the bound, for euler, rk2 and rk3, which lets the flow speed
        up a little within a step without a retry; 0.9, 10 % below its
        bound, for ssprk43, whose four stages give the flow more room to
        speed up within a step and whose retry costs four evaluations, and
        for hancock. Up to 1 is accepted, without the guarantee beyond the
        bound.
    max_dt : float or None
        Upper bound of the time step (s).
    g : float
        Gravity (m/s^2).
    width : number, function b(x), N + 1 node values, N element values,
        or a table {"x": [...], "b": [...]}
        Width b (m) of the rectangular channel; see ``widths``. The model
        carries the wetted area A = b h and the discharge Q = b q; a
        constant width gives the heights and velocities of the run per unit
        width (width 1), to round-off.
    epsilon : float
        Dry threshold: a height below it has no velocity. Also the module's
        threshold for wave speeds.
    h0 : float
        Regularising constant (m^2) of the velocity u = q h / (h^2 + h0).
    radius : None (default), "wide" or "hydraulic"
        The hydraulic radius R that friction takes (None: "wide" for a
        rectangle, the sections' A / P for sections): "wide" takes the depth
        (R = h, a channel much wider than deep, and the model per unit
        width); "hydraulic" takes the rectangle's R = A / P = b h / (b + 2 h),
        which is what river models (SWMM, HEC-RAS) take, and a normal depth
        outlet then the same (``NormalDepth.with_radius``). See ``sources``.
    threads : int, "auto" or None
        Threads of a step: its passes and the flux module's sweep run in
        fixed blocks of 512 elements, and the results are the same, bit for
        bit, on any number of threads. None takes the environment variable
        OPENCHANNEL_THREADS if it is set, else "auto": one thread below 8192
        elements, above it one per 2048 elements, at most 8 and the cores
        available (see ``engine.choose_threads``). A member of an ensemble
        runs on one.
    section : Trapezoid or CrossSection, optional
        One cross section along the whole channel (prismatic), its lowest
        point on ``bed``; see ``channel_sections``. The model then carries
        the wetted area A and the discharge Q (m^3/s) of the section, h is
        the depth above the lowest point, friction takes the conveyance
        (R = A / P, summed over the subsections of a section with banks),
        discharge boundaries take ``Discharge(Q=...)``, ratings are in
        m^3/s and a normal-depth or critical-depth outlet takes the end
        section's own rating. Initial flow: ``Q=`` or ``velocity=``.
    sections : sequence of (x, CrossSection) pairs, or a SectionSeries
        Surveyed sections at chainages x, blended linearly between them and
        held beyond the ends; the bed is their lowest point (leave out
        ``bed``). Otherwise as ``section``. Sections that carry their own
        Manning n take them (leave out the friction arguments).
    structures : sequence of Weir or Culvert, optional
        Weirs and culverts at interior nodes of the channel (each at the
        node nearest its ``x``; its ``reach`` may be left out), whose laws
        replace the flux through their faces as in a network (see
        ``network``); their discharges are ``structure_discharge`` (m^3/s).

    Every argument is checked here, and a bad one raises ``ValueError``
    before anything runs.
    """

    def __init__(
        self,
        mesh,
        bed=None,
        *,
        depth=None,
        stage=None,
        discharge=None,
        velocity=None,
        upstream="reflective",
        downstream="reflective",
        lateral=None,
        manning=None,
        chezy=None,
        darcy=None,
        linear=None,
        order: int = 2,
        limiter: str = "adaptive",
        scheme: str = "ssprk43",
        cfl: Optional[float] = None,
        max_dt: Optional[float] = None,
        g: float = 9.81,
        width=1.0,
        epsilon: float = 1e-12,
        h0: float = 1e-12,
        time: float = 0.0,
        q=None,
        Q=None,
        threads=None,
        radius: Optional[str] = None,
        structures=None,
        section=None,
        sections=None,
    ) -> None:
        self.mesh = mesh if isinstance(mesh, Mesh) else Mesh(mesh)
        mesh = self.mesh
        self.threads = _native.choose_threads(mesh.size, threads)
        g, cfl = numerical_settings(g, cfl, scheme, limiter, order)
        self.max_dt = math.inf if max_dt is None else _positive(max_dt, "max_dt")
        self._bed = Bed.on(mesh.nodes, 0.0 if bed is None else bed)
        if (section is not None or sections is not None) and self._bed.steps:
            raise ValueError("a channel of sections takes a bed without steps (node values or a function of x)")
        #: The cross sections of the channel (``ChannelSections``), or None for a rectangle.
        self.channel_sections = channel_sections(mesh.nodes, section, sections, self._bed.nodes)
        cs = self.channel_sections
        if cs is not None:
            if not (isinstance(width, (int, float)) and float(width) == 1.0):
                raise ValueError("a channel of sections takes its widths from them: leave out width=")
            if sections is not None and bed is not None:
                raise ValueError("with sections= the bed is the sections' lowest point: leave out bed=")
            if scheme == "hancock":
                raise ValueError('a channel of sections takes the Runge-Kutta schemes ("ssprk43", "rk3", "rk2", '
                                 '"euler"): scheme="hancock" is for rectangles')
            if radius not in (None, "hydraulic"):
                raise ValueError('a channel of sections takes R = A / P of its sections: radius="wide" is '
                                 "for rectangles")
            self._bed = Bed.on(mesh.nodes, cs.bed_nodes)
        self.widths = Width.on(mesh, width)
        epsilon = _positive(epsilon, "epsilon")
        h0 = _positive(h0, "h0", allow_zero=True)
        self.time = _positive(time, "time", allow_zero=True)
        self.order = int(order)
        self.scheme = scheme
        self.limiter = limiter
        self.boundaries = (make_boundary(upstream), make_boundary(downstream))
        self.lateral = make_laterals(lateral)
        lateral_forms = _native.lateral_forms(self.lateral, mesh.nodes, self.widths.elements)

        zc = self._bed.elements
        if (depth is None) == (stage is None):
            raise ValueError("give the initial water as exactly one of depth= or stage=")
        if depth is not None:
            h = _field(depth, mesh.centroids, "initial depth", allow_negative=False)
        else:
            h = np.maximum(_field(stage, mesh.centroids, "initial stage") - zc, 0.0)
        b = self.widths.elements
        flows = {k: v for k, v in (("discharge", discharge), ("q", q), ("Q", Q), ("velocity", velocity))
                 if v is not None}
        if len(flows) > 1:
            raise ValueError(f"give at most one of q=, Q= (or discharge=) and velocity=, got {', '.join(flows)}")
        if cs is not None:
            if discharge is not None or q is not None:
                raise ValueError("a channel of sections takes its initial discharge as Q= (m^3/s) or velocity=")
            area = cs.area(h)
            if velocity is not None:
                total = area * _field(velocity, mesh.centroids, "initial velocity")
            else:
                total = _field(0.0 if Q is None else Q, mesh.centroids, "initial discharge Q")
            q = total  # the width is 1: the model's Q
        elif velocity is not None:
            q = h * _field(velocity, mesh.centroids, "initial velocity")
        elif Q is not None:
            q = _field(Q, mesh.centroids, "initial discharge Q") / b
        else:
            q = _field(0.0 if discharge is None and q is None else (q if discharge is None else discharge),
                       mesh.centroids, "initial discharge")
        given = {law: v for law, v in (("manning", manning), ("chezy", chezy), ("darcy", darcy), ("linear", linear))
                 if v is not None}
        if len(given) > 1:
            raise ValueError(f"give at most one friction law, got {', '.join(given)}")
        law, value = next(iter(given.items()), ("manning", 0.0))
        what = f"{law} {FRICTION_LAWS[law][2]}"
        coefficient = _field(value, mesh.centroids, what, allow_negative=False)
        if law == "chezy" and not np.all(coefficient > 0.0):
            k = int(np.argmin(coefficient))
            raise ValueError(f"{what} must be positive, got {float(coefficient[k])} at x = {mesh.centroids[k]:g}")
        self.friction = Friction(law, coefficient)
        self.radius = friction_radius("wide" if radius is None else radius)
        if cs is not None and cs.own_manning and given and law != "manning":
            raise ValueError(f"the sections carry their own Manning n: leave out {law}=")

        self._cfl = cfl
        # One part between the two boundaries, in the arrays the engine works
        # on in place; its scratch arrays are ours, so that they can be
        # looked at. The module's step is CFL * 0.5 * dx / s: twice the
        # Courant number.
        # The parts: the channel, cut at its structures (none: one part).
        self.structures = list(structures or ())
        for s in self.structures:
            if not isinstance(s, _Structure):
                raise ValueError(f"structures must be Weir or Culvert objects, got {plain(s)}")
        names = [s.name for s in self.structures]
        if len(set(names)) != len(names):
            raise ValueError("two structures have the same name")
        cuts = [interior_node(mesh.nodes, s.x, f"{s.kind} {s.name!r}", "the channel") for s in self.structures]
        if len(set(cuts)) != len(cuts):
            raise ValueError("two structures are at the same node of the channel")
        ends = [0] + sorted(cuts) + [mesh.size]
        k = self.friction.factor(g)[0]
        if cs is not None:
            # an element has friction where its coefficients do: the engine
            # takes the conveyance of its section
            rough = cs.coefficients(law, coefficient)
            k = np.where(np.all(rough > 0.0, axis=1), 1.0, 0.0)
        parts = [Part(mesh, self._bed, self.widths, k)] if not cuts else [
            Part(Mesh(mesh.nodes[a:b + 1]), self._bed.slice(a, b), _WidthSlice(self.widths, a, b), k[a:b])
            for a, b in zip(ends[:-1], ends[1:])]
        self.layout = Layout(parts, g=g, epsilon=epsilon, h0=h0, cfl=2.0 * cfl)
        d = self.domain = self.layout.domain
        d.elevation.centroid_values[:] = zc
        # first order keeps this staircase; second order rewrites it every step
        d.elevation.vertex_values[:] = zc[:, None]
        d.area.centroid_values[:] = b * h if cs is None else area
        d.discharge.centroid_values[:] = b * q
        self.scratch = self.layout.scratch
        # the boundaries as the engine takes them: discharges per unit width
        if cs is not None:
            self._flow_boundaries = tuple(section_boundary(bd, cs.end_table(end), g)
                                          for end, bd in enumerate(self.boundaries))
        else:
            self._flow_boundaries = tuple(_per_unit(bd, w, self.radius, g) for bd, w in zip(self.boundaries,
                                                                                          self.widths.ends()))
        forms = [_native.boundary_form(bd) for bd in self._flow_boundaries]
        self.structure_discharge = np.zeros(len(self.structures))
        if not cuts:
            self._engine = _native.make_engine(self.layout, self._engine_settings(), boundaries=forms)
            slots = (0, 1)
        else:
            slots = (0, 2 * len(parts) - 1)
            boundaries = [None] * (2 * len(parts))
            boundaries[slots[0]], boundaries[slots[1]] = forms
            self._uncapped = np.zeros(len(self.structures))
            empty = np.zeros(0)
            topology = {"first": self.layout.first, "boundaries": tuple(boundaries), "junctions": (),
                        "structures": tuple((*structure_form(s, g), sorted(cuts).index(i))
                                            for s, i in zip(self.structures, cuts)),
                        "junction_level": empty, "junction_volume": empty, "junction_rate": empty,
                        "saved_volume": empty, "end_flux": empty,
                        "structure_discharge": self.structure_discharge, "uncapped": self._uncapped,
                        "last_dt": np.full(1, math.inf)}
            self._engine = _native.make_engine(self.layout, self._engine_settings(), topology=topology)
        if cs is not None:
            self._section_arrays = cs.engine_arrays(law, coefficient, ends)
            self._engine.set_sections(*self._section_arrays)
        self._engine.set_threads(self.threads)
        if self.lateral:
            self._engine.set_laterals(lateral_forms)
        self.faces = _native.Faces(self.scratch)
        self._settings = self._domain_settings()
        # Values that only Python can give (functions of time, boundaries of
        # the user's own classes), asked by the engine once per stage
        self._given = StageValues(self._engine, self.layout, list(zip(slots, self._flow_boundaries)),
                                  self.lateral, g)
        self._engine.set_hook(self._given if self._given else None)
        self._update_derived()
        self.steps = 0

    # ---- state -----------------------------------------------------------
    @property
    def section(self):
        """The one cross section of a prismatic channel (``section=``), else None."""
        cs = self.channel_sections
        return None if cs is None else cs.section

    @property
    def sections(self):
        """The surveyed sections (a `SectionSeries`, ``sections=``), else None."""
        cs = self.channel_sections
        return None if cs is None else cs.series

    @property
    def bed_ends(self) -> np.ndarray:
        """The bed (m) at the two ends of every element, (N, 2): element k's
        end 1 and element k + 1's end 0 differ at a step."""
        return self._bed.ends.copy()

    @property
    def width(self):
        """The channel width (m): a number when it is the same everywhere,
        else the mean width b_k of every element (N)."""
        b = self.widths.constant
        return b if b is not None else self.widths.elements.copy()

    @property
    def g(self) -> float:
        """Gravity (m/s^2)."""
        return self.domain.g

    @property
    def cfl(self) -> float:
        """The Courant number dt * s / dx of every stage."""
        return self._cfl

    def set_state(self, depth, discharge, time: float, *, model=None) -> None:
        """Put the flow at ``time`` (s) to the given depth and discharge per
        unit width per element (numbers, functions of x or N values): a hot
        start (in a channel of sections the depth above each element's lowest
        point and Q in m^3/s). ``model``, the (A, Q) per element that a run saved, sets the
        model's own quantities instead (b (A / b) need not give A back, in
        the last bit). The steps that follow are those the run that left
        this state would have taken, bit for bit."""
        mesh = self.mesh
        h = _field(depth, mesh.centroids, "depth", allow_negative=False)
        q = _field(discharge, mesh.centroids, "discharge")
        t = _positive(time, "time", allow_zero=True)
        d = self.domain
        b = self.widths.elements
        cs = self.channel_sections
        d.area.centroid_values[:] = b * h if cs is None else cs.area(h)
        d.discharge.centroid_values[:] = b * q
        if model is not None:
            area, total = (np.asarray(v, dtype=np.float64) for v in model)
            if area.shape != h.shape or total.shape != h.shape:
                raise ValueError(f"model: A and Q need {h.size} values each")
            d.area.centroid_values[:] = area
            d.discharge.centroid_values[:] = total
        self.time = t
        self._update_derived()

    @classmethod
    def from_dataset(cls, source, at: Optional[float] = None, **arguments) -> "Simulation":
        """A simulation that continues a saved run: ``source`` is the NetCDF
        file of ``openchannel run`` or ``Result.to_netcdf`` (a path, or the
        Dataset opened with ``decode_times=False``), ``at`` the output time
        to start from (default: the last one). The mesh, bed, state and
        numerical settings come from the file, the boundaries too when they
        were constants, tables or outlets; ``arguments`` (any of
        ``Simulation``'s) override them, and give the boundaries that were
        Python functions and the lateral inflows (the file says how many
        there were, not what they were: without ``lateral=`` a run that had
        them is refused). A run split at an output time this way gives the results of one run
        bit for bit. Needs xarray and netCDF4."""
        import xarray as xr

        ds = source if isinstance(source, xr.Dataset) else xr.open_dataset(source, decode_times=False)
        try:
            t, nodes, h, q = saved_state(ds, at)
            a = ds.attrs
            given = {key: a[key] for key in ("order", "scheme", "limiter", "cfl", "g", "epsilon", "h0", "width")
                     if key in a}
            if "max_dt" in a:
                given["max_dt"] = float(a["max_dt"])
            for name in ("width_nodes", "width"):  # a width that varies: per node, else per element
                if name in ds and "width" not in given:
                    given["width"] = np.asarray(ds[name].values, dtype=np.float64)
            for end in ("upstream", "downstream"):
                if end not in arguments:
                    given[end] = _boundary_from(ds, end)
            if int(a.get("lateral_inflows", 0)) and "lateral" not in arguments:
                raise ValueError(f"the run had {int(a['lateral_inflows'])} lateral inflows, which the file "
                                 "does not hold; give lateral= to continue it")
            law = [name for name in FRICTION_LAWS if name in ds]
            if law and not any(name in arguments for name in FRICTION_LAWS):
                given[law[0]] = np.asarray(ds[law[0]].values, dtype=np.float64)
            geometry = saved_geometry(ds)  # a channel of sections: its sections, and Q
            given.update(geometry)
            given.update(arguments)
            bed = None if "sections" in given else np.asarray(ds["z_ends" if "z_ends" in ds else "z_nodes"].values,
                                                               dtype=np.float64)
            sim = cls(Mesh(nodes), bed, depth=h, **{"Q" if geometry else "discharge": q}, time=t, **given)
            if "width" not in arguments:
                sim.set_state(h, q, t, model=saved_model_state(ds, t))
        finally:
            if ds is not source:
                ds.close()
        return sim

    def state(self) -> dict:
        """Copies of the current x, z, h, u, q (per unit width), stage, A and Q per element."""
        d = self.domain
        h = d.height.centroid_values
        z = d.elevation.centroid_values
        return {
            "x": self.mesh.centroids.copy(),
            "z": z.copy(),
            "h": h.copy(),
            "u": d.velocity.centroid_values.copy(),
            "q": d.discharge.centroid_values / d.width.centroid_values,
            "stage": z + h,
            "A": d.area.centroid_values.copy(),
            "Q": d.discharge.centroid_values.copy(),
        }

    def volume(self) -> float:
        """Stored water volume sum A_k dx_k (m^3; per metre of width when the width is 1)."""
        return self._engine.volume()

    def _update_derived(self) -> None:
        # h = A / b; u = (Q / b) h / (h^2 + h0), regularised near dry
        self._engine.update_derived()

    # ---- one evaluation of the rates ----------------------------------------
    def evaluate(self, t: float, bound: float) -> float:
        """Reconstruct, fill the boundary slots for time t, call the flux module
        with the time-step bound, complete the mass flux and add the bed-slope
        source. Returns the module's time step; the rates are in the explicit
        updates."""
        self._sync()
        try:
            return self._engine.evaluate(t, bound)
        except StepError as err:
            raise self._error(err) from None

    def _engine_settings(self) -> tuple:
        d = self.domain
        return _native.engine_settings(d.g, d.epsilon, d.h0, d.CFL, self.order, self.limiter, self.scheme,
                                       self.friction.law, self.radius)

    def courant_limit(self):
        """(dt, element): the smallest Courant limit of the last flux call and
        its element, (inf, -1) when no element moves; see ``stepping``."""
        return self._engine.courant_limit()

    def boundary_fluxes(self):
        """(inflow, outflow): the complete mass fluxes of the last evaluation
        into the channel upstream (with the lateral inflows) and out of it
        downstream (m^2/s)."""
        return self._engine.boundary_fluxes()

    def residual(self) -> tuple:
        """(max |dA/dt|, max |dQ/dt|) of the current state: how far it is
        from steady (m^2/s and m^3/s^2). Friction, which the
        stages apply semi-implicitly, is included at its explicit rate.
        With the one-stage scheme (hancock) the rates are those of its own
        step, (U after a step - U) / dt, friction included: its steady
        states are where they vanish (its predictor's increment does not)."""
        d = self.domain
        if self.scheme == "hancock":
            self._sync()
            try:
                self._engine.own_rates(self.time, self.max_dt)
            except StepError as err:
                raise self._error(err) from None
            return float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(d.discharge.explicit_update)))
        self.evaluate(self.time, math.inf)
        cs = self.channel_sections
        if cs is not None:
            q = d.discharge.centroid_values
            rate = cs.friction_rate(d.g, self.friction.law, self._section_arrays[4], d.area.centroid_values, q,
                                    d.epsilon)
            dq = d.discharge.explicit_update + rate
            return float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(dq)))
        b = d.width.centroid_values
        a = d.area.centroid_values / b
        q = d.discharge.centroid_values
        dq = d.discharge.explicit_update + self.friction.explicit_rate(d.g, a, q, b, d.epsilon, self.radius)
        return float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(dq)))

    def advance(self, dt: float, t_end: float) -> None:
        """Apply the explicit updates over dt, check the result, then apply friction."""
        try:
            self._engine.advance(dt, t_end)
        except StepError as err:
            raise self._error(err) from None

    def _error(self, err: StepError) -> Exception:
        """The framework's error for what the engine reported."""
        return engine_error(err, self.mesh.centroids)

    @property
    def manning(self) -> np.ndarray:
        """Manning's n per element (0 where another law or none is used)."""
        f = self.friction
        return f.coefficient if f.law == "manning" else np.zeros_like(f.coefficient)

    def save(self) -> None:
        """Keep a copy of the current area and discharge (see ``restore``)."""
        self._engine.save()

    def restore(self) -> None:
        """Back to the state of the last ``save``."""
        self._engine.restore()

    def _domain_settings(self) -> tuple:
        d = self.domain
        return (d.g, d.epsilon, d.h0, d.CFL)

    def _sync(self) -> None:
        """Hand the engine the domain's settings if they were changed."""
        now = self._domain_settings()
        if now != self._settings:
            self._engine.set_settings(*now)
            self._settings = now

    def average_with_saved(self) -> None:
        """Replace the state by its mean with the saved one (the last stage of RK2)."""
        self._engine.average_with_saved()

    def combine_with_saved(self, w: float) -> None:
        """Replace the state U by U_saved + w (U - U_saved) (the stages of RK3)."""
        self._engine.combine_with_saved(w)

    def keep_rates(self) -> None:
        """Keep the rates of a step's first stage: the stages that follow
        read them (the adaptive limiter)."""
        self._engine.keep_rates()

    def first_stage(self) -> None:
        """Make the next evaluation a step's first stage."""
        self._engine.first_stage()

    # ---- time loop -----------------------------------------------------------
    def step(self, bound: Optional[float] = None) -> StepInfo:
        """Advance one time step of at most ``bound`` (and ``max_dt``) seconds."""
        limit = self.max_dt if bound is None else min(self.max_dt, float(bound))
        v0 = self.volume()
        self._sync()
        try:
            info = StepInfo(*self._engine.step(self.time, limit, v0, self.max_dt))
        except StepError as err:
            raise self._error(err) from None
        self.time = info.time
        self.steps += 1
        return info

    def run(
        self,
        until: float,
        outputs: Optional[Sequence[float]] = None,
        callback: Optional[Callable[[StepInfo], None]] = None,
        *,
        max_steps: int = DEFAULT_MAX_STEPS,
        steady: Optional[float] = None,
        progress: Optional[Callable[[float], None]] = None,
        gauges=None,
        gauge_interval: Optional[float] = None,
    ) -> Result:
        """Run to time ``until`` and return the snapshots at ``outputs``.

        ``outputs`` are times between the current time and ``until``
        (default: ``until`` only); each step that would pass one is shortened
        to land on it exactly. ``callback``, if given, is called with the
        ``StepInfo`` of every step. A failed step raises ``SimulationError``,
        whose ``result`` holds what was computed until then; an interruption
        (Ctrl-C) carries the same ``result`` on its ``KeyboardInterrupt``.
        A run that would need more than ``max_steps`` steps stops with
        ``StepLimitError`` (a ``SimulationError``) after that many; the
        per-step records take about 61 bytes a step.

        ``progress``, if given, is called with the current time at least
        every fraction of a second (after each batch of native steps, or
        after each step when they are taken from Python); unlike
        ``callback`` it leaves the steps to the native engine.

        ``steady``, a tolerance, stops the run once the flow is steady: when
        the largest relative change per step (``steady_residual``) is at or
        below it. The check is made every ``STEADY_CHECK_STEPS`` steps and
        costs one evaluation of the rates. The result's ``steady_time``
        is then the time the run stopped, and its last snapshot is the
        state there; a run that reaches ``until`` first has ``steady_time``
        None.

        ``gauges``, stations as a mapping name -> x (m) or a sequence of
        (name, x) pairs (``{}`` for the boundaries alone), records the
        stage, depth, velocity and discharge there and at both boundaries
        into the result's ``gauges`` (a ``GaugeTable``): at every step, or
        every ``gauge_interval`` seconds, interpolated in time between the
        steps around each sample. Gauges never change the steps; see
        ``openchannel.model.gauges`` for how the values are taken.
        """
        until, max_steps, steady, gauge_interval = check_run(until, max_steps, steady, gauges, gauge_interval)
        recorder = None
        if gauges is not None:
            plan = plan_gauges(gauges, self.mesh.centroids, self.mesh.nodes)
            recorder = GaugeRecorder(plan, self.time, float(until), gauge_interval)
            self._record_start(recorder)
        self._gauges = recorder
        return run_model(self, until, outputs, callback, max_steps=max_steps, steady=steady, progress=progress,
                         recorder=recorder)

    #: Steps per call of the engine's loop, and its wall-time budget (s): it
    #: comes back at least this often, so that Ctrl-C is seen.
    RUN_CHUNK = 1024
    RUN_SECONDS = 0.2

    #: How often (in steps) ``run(steady=...)`` checks the residual.
    STEADY_CHECK_STEPS = 256

    def steady_residual(self, dt: float) -> float:
        """The largest relative change per step of the current state,
        max(max|dA/dt| dt / max A, max|dQ/dt| dt / max|Q|), with the rates
        of ``residual`` and a step dt (s); a scale that is 0 (a dry or still
        channel) leaves its term out."""
        ra, rq = self.residual()
        d = self.domain
        a_scale = float(np.max(np.abs(d.area.centroid_values))) if d.size else 0.0
        q_scale = float(np.max(np.abs(d.discharge.centroid_values))) if d.size else 0.0
        out = 0.0
        for rate, scale in ((ra, a_scale), (rq, q_scale)):
            if scale > 0.0:
                out = max(out, rate * dt / scale)
        return out

    def _record_start(self, recorder: GaugeRecorder) -> None:
        """The gauges' first row: the current state, with the boundary faces'
        fluxes of an evaluation at the current time (which every step
        makes again from its start, so the run is unchanged)."""
        self.evaluate(self.time, math.inf)
        row = recorder.buffer(1)
        self._engine.record_gauges(recorder.plan.engine_form(row), *self.boundary_fluxes())
        recorder.add(np.array([self.time]), row)

    def _result(self, times, snaps, log: StepLog, v_start) -> Result:
        n = self.mesh.size

        def stack(key):
            return np.array([s[key] for s in snaps]).reshape(len(snaps), n)

        return Result(
            times=np.asarray(times, dtype=np.float64),
            x=self.mesh.centroids.copy(),
            z=self.domain.elevation.centroid_values.copy(),
            h=stack("h"),
            u=stack("u"),
            q=stack("q"),
            stage=stack("stage"),
            diagnostics=log.diagnostics(v_start),
            width=self.width,
            A=stack("A"),
            Q=stack("Q"),
            widths=self.widths,
            section=self.section,
            sections=self.sections,
            channel_sections=self.channel_sections,
            settings={
                "order": self.order,
                "limiter": self.limiter,
                "scheme": self.scheme,
                "cfl": self.cfl,
                "g": self.g,
                "cells": n,
                "epsilon": self.domain.epsilon,
                "h0": self.domain.h0,
                **({"max_dt": self.max_dt} if math.isfinite(self.max_dt) else {}),
                **({"radius": self.radius} if self.radius != "wide" else {}),
                "upstream": self.boundaries[0].kind,
                "downstream": self.boundaries[1].kind,
            },
            boundaries=self.boundaries,
            manning=self.manning.copy() if self.friction.law == "manning" else None,
            friction_law=self.friction.law,
            friction_coefficient=self.friction.coefficient.copy(),
            nodes=self.mesh.nodes.copy(),
            bed_nodes=self._bed.node_levels().copy(),
            bed_ends=self._bed.ends.copy(),
            steady_time=getattr(self, "_steady_time", None),
            gauges=None if getattr(self, "_gauges", None) is None else self._gauges.table(self._gauge_widths()),
            lateral=self.lateral,
        )

    def _gauge_widths(self):
        """The width the gauge table divides its recorded Q by: the number,
        or the width at every station when it varies."""
        if self.widths.constant is not None:
            return self.width
        return station_widths(self._gauges.plan, self.widths.elements, self.widths.ends())

    def __repr__(self) -> str:
        return (
            f"Simulation({self.mesh!r}, order={self.order}, scheme={self.scheme!r}, "
            f"upstream={self.boundaries[0]!r}, downstream={self.boundaries[1]!r}, t={self.time:g})"
        )


def _per_unit(boundary, width: float, radius: str = "wide", g: float = 9.81):
    """A boundary as the engine takes it: a discharge given as Q (m^3/s)
    becomes q = Q / b at its face, a normal depth outlet of the linear law
    takes gravity ``g`` into its rating, and with ``radius="hydraulic"`` a
    normal depth outlet takes the hydraulic radius of its face's rectangle;
    every other boundary is itself."""
    if isinstance(boundary, NormalDepth):
        boundary = boundary.with_gravity(g)
        return boundary.with_radius(width) if radius == "hydraulic" else boundary
    convert = getattr(boundary, "per_unit_width", None)
    return boundary if convert is None else convert(width)


#: The friction's hydraulic radius: the depth of a wide channel, or A / P.
FRICTION_RADII = ("wide", "hydraulic")


def friction_radius(radius) -> str:
    """``radius`` checked: "wide" (R = h) or "hydraulic" (R = A / P)."""
    if not isinstance(radius, str) or radius not in FRICTION_RADII:
        raise ValueError(f'radius must be "wide" (R = h) or "hydraulic" (R = A / P of the rectangle), '
                         f"got {plain(radius)}")
    return radius


def engine_error(err: StepError, centroids) -> Exception:
    """The framework's error for what the engine reported, with the
    element's x from ``centroids``."""
    code, k, value, t, dt = err.args
    k = int(k)
    if code == _native.NEGATIVE_DEPTH:
        return _native.boundary_error(err)
    if code == _native.NO_STABLE_STEP:
        return RuntimeError(f"the step from t = {t!r} s found no time step that both stages keep")
    if code == _native.FLUX_STEP:
        return SimulationError(
            f"the flux module returned the time step {plain(dt)} at t = {t:.9g} s"
            + (f": the wave speed of element {k} is not finite" if k >= 0 else ""),
            time=t, element=k, quantity="max_speed_array", value=float(dt),
        )
    x = centroids[k]
    if code in (_native.NONFINITE_HEIGHT, _native.NONFINITE_DISCHARGE):
        name = "height" if code == _native.NONFINITE_HEIGHT else "discharge"
        text = f"made the {name} of element {k} (x = {x:g} m) {plain(value)}"
    else:
        name = "height"
        text = f"made the height of element {k} (x = {x:g} m) negative: {plain(value)} m"
    return SimulationError(f"the step to t = {t:.9g} s (dt = {dt:.3g} s) {text}",
                           time=t, element=k, quantity=name, value=float(value))
