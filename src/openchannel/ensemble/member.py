"""One member of an ensemble, run on a worker, its outcome as plain data.

A member runs alone exactly as ``openchannel run`` would run its scenario in
one process, so that its results are the same bit for bit; what it returns
is a dict of NumPy arrays and numbers that pickles cheaply back to the
client.
"""

from __future__ import annotations

import math
import time
from typing import Mapping, Optional

import numpy as np

from ..scenarios.scenario import Scenario, ScenarioError
from .parameters import apply

__all__ = ["DIAGNOSTICS", "failed", "run_member", "stop"]

#: The run summary's figures that each member reports.
DIAGNOSTICS = ("steps", "dt_min", "dt_min_element", "dt_max", "dt_max_element",
               "total_continuity_error", "relative_continuity_error")


class _Peaks:
    """Largest stage and whole-width discharge Q (m3/s, the model's own
    discharge) of every element over the run, and the first time each was
    reached, starting from the initial state; and the junctions' highest
    levels, when the model has junctions."""

    def __init__(self, model):
        d = model.domain
        self._z, self._h, self._Q = d.elevation.centroid_values, d.height.centroid_values, d.discharge.centroid_values
        self.stage = self._z + self._h
        self.discharge = self._Q.copy()
        self.stage_time = np.full(self.stage.shape, model.time)
        self.discharge_time = self.stage_time.copy()
        level = getattr(model, "junction_level", None)
        self._level = level
        self.junction_level = None if level is None else level.copy()

    def __call__(self, info) -> None:
        stage = self._z + self._h  # as the model's state() forms it
        higher = stage > self.stage
        self.stage[higher] = stage[higher]
        self.stage_time[higher] = info.time
        larger = self._Q > self.discharge
        self.discharge[larger] = self._Q[larger]
        self.discharge_time[larger] = info.time
        if self._level is not None:
            np.maximum(self.junction_level, self._level, out=self.junction_level)


# Ensembles stopped in this process (see `stop`).
_STOPPED: set = set()


def stop(ensemble: str) -> None:
    """Stops the members of ``ensemble`` that run in this process at their
    next time step. A client that gives up on an ensemble calls this on
    every worker, so that the workers are free at once."""
    _STOPPED.add(ensemble)


class _Stopped(Exception):
    def __init__(self, why: str):
        super().__init__(why)
        self.why = why


class _Limits:
    """Raises _Stopped from the step callback once the member has run longer
    than its wall-clock allowance, or once its ensemble is stopped, so that
    the run itself ends and its worker is free for the next member."""

    def __init__(self, seconds: Optional[float], ensemble: Optional[str]):
        self.seconds = seconds
        self.ensemble = ensemble
        self.deadline = math.inf if seconds is None else time.monotonic() + seconds

    def __call__(self, info) -> None:
        if time.monotonic() > self.deadline:
            raise _Stopped(f"ran longer than the member timeout of {self.seconds:g} s")
        if self.ensemble in _STOPPED:
            raise _Stopped("the ensemble was stopped")


def _guarded(run, model, member):
    """(run(), None), or (None, the failed outcome) when the run fails or
    is stopped."""
    from ..model.simulation import SimulationError

    try:
        return run(), None
    except SimulationError as e:
        return None, failed(f"the run failed: {e}")
    except _Stopped as e:
        return None, failed(f"{e.why}: stopped at t = {model.time:.6g} s of {member.end_time:g} s")


def failed(error: str) -> dict:
    """The outcome of a member that failed with ``error``."""
    return {"status": "failed", "error": error}


def run_member(scenario: Scenario, params: Mapping, timeout: Optional[float] = None,
               ensemble: Optional[str] = None, *, start=None, record=None) -> dict:
    """Run one member alone, as ``openchannel run`` would, and return its
    outcome as plain data: ``status`` "ok" with its arrays and diagnostics,
    or "failed" with the ``error``. A run that lasts more than ``timeout``
    seconds of wall-clock time, or whose ``ensemble`` is stopped (`stop`),
    ends at its next step and fails. Dask workers call this. A channel and
    a network take the same path: the scenario builds its model, which
    runs with the member's peaks tracked at every step.

    ``start``, a saved state (time, depth, discharge[, (A, Q)]) as
    ``runner.restart_state`` reads it, starts the member there (a hot
    start; channels only). ``record``, a function of the run's gauge
    records (a `GaugeTable`), makes the member record the scenario's
    gauges and keep what it returns as the outcome's ``record``."""
    from ..model.simulation import DEFAULT_MAX_STEPS
    from ..scenarios.network import build_model

    limits = _Limits(timeout, ensemble)
    if start is not None and scenario.kind == "network":
        return failed("a network member cannot start from a saved state")
    # Overflow on the way to a NaN is reported by the run itself.
    with np.errstate(all="ignore"):
        try:
            member = apply(scenario, params)
            # one thread: the members already fill the workers' cores
            model = build_model(member, threads=1)
        except ScenarioError as e:
            return failed(f"bad parameters: {'; '.join(e.problems)}")
        outputs = list(member.output_times)
        if start is not None:
            t0, h, q, *saved = start
            model.set_state(h, q, t0, model=saved[0] if saved else None)
            outputs = [t for t in outputs if t >= t0] or [member.end_time]
        peaks = _Peaks(model)

        def each_step(info) -> None:
            peaks(info)
            limits(info)

        gauges = {} if record is None else member.gauge_arguments()
        result, failure = _guarded(lambda: model.run(member.end_time, outputs, each_step,
                                                     max_steps=member.numerics.max_steps or DEFAULT_MAX_STEPS,
                                                     **gauges),
                                   model, member)
        if failure is not None:
            return failure
    state = model.state()
    diagnostics = result.diagnostics.summary()
    outcome = {
        "status": "ok",
        "error": "",
        "z": model.domain.elevation.centroid_values.copy(),
        "peak_stage": peaks.stage,
        "time_of_peak_stage": peaks.stage_time,
        "peak_discharge": peaks.discharge,
        "time_of_peak_discharge": peaks.discharge_time,
        **{f"final_{k}": state[k] for k in ("h", "u", "q", "stage")},
        "final_time": float(model.time),
        # A run without steps has no dt range: NaN, or -1 for an element.
        **{k: diagnostics.get(k, -1 if k.endswith("element") else math.nan) for k in DIAGNOSTICS},
        **_recorded(record, result),
    }
    if member.kind == "network":  # its junctions and structures
        outcome.update(peak_junction_level=peaks.junction_level,
                       final_structure_discharge=state["structure_discharge"])
    else:  # a channel (a network of one reach where structures cut it)
        b = getattr(model, "width", None)
        if b is None:
            widths = model.domain.width.centroid_values
            b = float(widths[0]) if np.all(widths == widths[0]) else widths
        if getattr(model, "channel_sections", None) is not None:
            b = np.full(2, math.nan)  # a cross section has no width: its top width varies with the depth
        # NaN: the width varies
        outcome.update(x=model.mesh.centroids.copy(), channel_width=float(b) if np.ndim(b) == 0 else math.nan)
    return outcome


def _recorded(record, result) -> dict:
    """The outcome's ``record``: what ``record`` makes of the run's gauges."""
    return {} if record is None else {"record": record(result.gauges)}
