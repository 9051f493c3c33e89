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
    """Largest stage and discharge of every element over the run, and the
    first time each was reached, starting from the initial state."""

    def __init__(self, sim):
        d = sim.domain
        self._z, self._h, self._Q, self._b = (d.elevation.centroid_values, d.height.centroid_values,
                                              d.discharge.centroid_values, d.width.centroid_values)
        self.stage = self._z + self._h
        self.discharge = self._Q / self._b  # per unit width, as Simulation.state() forms q
        self.stage_time = np.full(self.stage.shape, sim.time)
        self.discharge_time = self.stage_time.copy()

    def __call__(self, info) -> None:
        stage = self._z + self._h  # as Simulation.state() forms it
        higher = stage > self.stage
        self.stage[higher] = stage[higher]
        self.stage_time[higher] = info.time
        q = self._Q / self._b
        larger = q > self.discharge
        self.discharge[larger] = q[larger]
        self.discharge_time[larger] = info.time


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
    ends at its next step and fails. Dask workers call this.

    ``start``, a saved state (time, depth, discharge[, (A, Q)]) as
    ``runner.restart_state`` reads it, starts the member there (a hot
    start; channels only). ``record``, a function of the run's gauge
    records (a `GaugeTable`), makes the member record the scenario's
    gauges and keep what it returns as the outcome's ``record``."""
    from ..scenarios.network import NetworkScenario
    from ..scenarios.runner import build

    limits = _Limits(timeout, ensemble)
    if isinstance(scenario, NetworkScenario):
        if start is not None:
            return failed("a network member cannot start from a saved state")
        with np.errstate(all="ignore"):
            return _run_network_member(scenario, params, limits, record)
    # Overflow on the way to a NaN is reported by the run itself.
    with np.errstate(all="ignore"):
        try:
            member = apply(scenario, params)
            # one thread: the members already fill the workers' cores
            sim = build(member, threads=1)
        except ScenarioError as e:
            return failed(f"bad parameters: {'; '.join(e.problems)}")
        outputs = list(member.output_times)
        if start is not None:
            t0, h, q, *model = start
            sim.set_state(h, q, t0, model=model[0] if model else None)
            outputs = [t for t in outputs if t >= t0] or [member.end_time]
        peaks = _Peaks(sim)

        def each_step(info) -> None:
            peaks(info)
            limits(info)

        gauges = {} if record is None else {"gauges": member.gauges or (), "gauge_interval": member.gauge_interval}
        result, failure = _guarded(lambda: sim.run(until=member.end_time, outputs=outputs,
                                                   callback=each_step, **gauges), sim, member)
        if failure is not None:
            return failure
    state = sim.state()
    diagnostics = result.diagnostics.summary()
    return {
        "status": "ok",
        "error": "",
        "x": state["x"],
        "z": state["z"],
        "peak_stage": peaks.stage,
        "time_of_peak_stage": peaks.stage_time,
        "peak_discharge": peaks.discharge,
        "time_of_peak_discharge": peaks.discharge_time,
        **{f"final_{k}": state[k] for k in ("h", "u", "q", "stage")},
        "final_time": float(sim.time),
        "channel_width": float(sim.width) if np.ndim(sim.width) == 0 else math.nan,  # NaN: it varies
        # A run without steps has no dt range: NaN, or -1 for an element.
        **{k: diagnostics.get(k, -1 if k.endswith("element") else math.nan)
           for k in DIAGNOSTICS},
        **_recorded(record, result),
    }


def _recorded(record, result) -> dict:
    """The outcome's ``record``: what ``record`` makes of the run's gauges."""
    return {} if record is None else {"record": record(result.gauges)}


def _run_network_member(scenario, params: Mapping, limits, record=None) -> dict:
    """One network member, as ``openchannel run`` runs it; its outcome as
    plain data (see `run_member`)."""
    try:
        member = apply(scenario, params)
        net = member.build(threads=1)  # one thread, as a channel member
    except ScenarioError as e:
        return failed(f"bad parameters: {'; '.join(e.problems)}")
    from ..model.simulation import DEFAULT_MAX_STEPS

    peaks = _Peaks(net)
    level = net.junction_level.copy()

    def each_step(info) -> None:
        peaks(info)
        np.maximum(level, net.junction_level, out=level)
        limits(info)

    gauges = {}
    if record is not None:
        gauges = {"gauges": {name: (reach, x) for name, reach, x in member.gauges} or None,
                  "gauge_interval": member.gauge_interval}
    result, failure = _guarded(lambda: net.run(member.end_time, list(member.output_times), callback=each_step,
                                               max_steps=member.numerics.max_steps or DEFAULT_MAX_STEPS,
                                               **gauges),
                               net, member)
    if failure is not None:
        return failure
    state = net.state()
    diagnostics = result.diagnostics.summary()
    return {
        "status": "ok",
        "error": "",
        "z": net.domain.elevation.centroid_values.copy(),
        "peak_stage": peaks.stage,
        "time_of_peak_stage": peaks.stage_time,
        **{f"final_{k}": state[k] for k in ("h", "q", "stage")},
        "peak_junction_level": level,
        "final_structure_discharge": net.structure_discharge.copy(),
        "final_time": float(net.time),
        **{k: diagnostics.get(k, -1 if k.endswith("element") else math.nan) for k in DIAGNOSTICS},
        **_recorded(record, result),
    }
