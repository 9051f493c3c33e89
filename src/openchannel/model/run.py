"""One run of a model, a channel or a network: the engine's native steps to
each output time, the snapshots, the per-step records and the gauges.

The engine takes many steps per call and comes back after ``RUN_CHUNK``
steps or ``RUN_SECONDS`` of wall time, so that Ctrl-C, ``progress`` and the
steady check are seen. A ``callback`` takes the steps one call at a time, so
that it sees each step's record as it is made; the steps are the same.
"""

from __future__ import annotations

import math
from numbers import Integral
from typing import Callable, Optional

import numpy as np

from .._numbers import is_number, plain
from ..engine import StepError
from .arguments import positive
from .result import SimulationError, StepLimitError, StepLog, output_times
from .stepping import StepInfo

__all__ = ["run_model", "check_run", "MIN_STEP_FRACTION", "STALLED_STEPS"]

#: A run stops early, with a StepLimitError, once its time step has stayed
#: below this fraction of the run's length for ``STALLED_STEPS`` steps in a
#: row: it would need more than ten billion steps (a channel 1e-300 m wide,
#: an end time of 1e300 s).
MIN_STEP_FRACTION = 1e-10
#: Steps in a row whose time step is below ``MIN_STEP_FRACTION`` of the
#: run's length before the run stops.
STALLED_STEPS = 256


class _StallCheck:
    """The check of ``MIN_STEP_FRACTION`` over a run from ``start`` to
    ``until`` (s): called with the run's `StepLog` as steps are added."""

    def __init__(self, start: float, until: float) -> None:
        self.length = until - start
        self.floor = MIN_STEP_FRACTION * self.length
        self.checked = 0

    def __call__(self, log: StepLog, time: float) -> None:
        if log.size - self.checked < STALLED_STEPS:
            return
        self.checked = log.size
        recent = log.recent("dt", STALLED_STEPS)
        if np.max(recent) < self.floor:  # NaN: not stalled (a NaN step fails on its own)
            raise StepLimitError(
                f"the run stopped at t = {time:.9g} s: its time step stayed below {self.floor:.3g} s "
                f"({MIN_STEP_FRACTION:g} of the run's {self.length:g} s) for {STALLED_STEPS} steps, "
                f"last {float(recent[-1]):.3g} s, so it would need more than {1 / MIN_STEP_FRACTION:.0e} "
                "steps; check the widths, depths and end time",
                time=time, element=-1, quantity="dt", value=float(recent[-1]))


def check_run(until, max_steps, steady, gauges=None, gauge_interval=None) -> tuple:
    """The checked (until, max_steps, steady, gauge_interval) of a run."""
    until = positive(until, "until", allow_zero=True)
    if isinstance(max_steps, bool) or not isinstance(max_steps, (Integral, np.integer)) or max_steps < 1:
        raise ValueError(f"max_steps must be a positive integer, got {plain(max_steps)}")
    if steady is not None and not (is_number(steady) and math.isfinite(steady) and steady > 0.0):
        raise ValueError(f"steady must be a positive tolerance, got {plain(steady)}")
    if gauge_interval is not None:
        if gauges is None:
            raise ValueError("gauge_interval goes with gauges=")
        gauge_interval = positive(gauge_interval, "gauge_interval")
    return until, int(max_steps), steady, gauge_interval


def _native(model, target: float, log: StepLog, max_steps: int, stop, progress, recorder, callback) -> None:
    """Steps to `target` in the engine, each step's record into `log` (and
    its gauge row into `recorder`), never more than `max_steps` records in
    all; one step per call when there is a callback."""
    chunk = 1 if callback is not None else model.RUN_CHUNK
    buffer = np.empty((chunk, 9))
    rows = None if recorder is None else recorder.buffer(chunk)
    model._sync()
    v0 = model.volume()
    while model.time < target and log.size < max_steps:
        room = buffer[: min(chunk, max_steps - log.size)]
        gauges = () if rows is None else (recorder.plan.engine_form(rows[: room.shape[0]]),)
        count, err = model._engine.run(model.time, target, model.max_dt, v0, room, model.RUN_SECONDS, *gauges)
        if count:
            log.extend(buffer[:count])
            if recorder is not None:
                recorder.add(buffer[:count, 0], rows[:count])
            model.steps += count
            model.time = float(buffer[count - 1, 0])
            v0 = float(buffer[count - 1, 7])
        if err is not None:
            raise model._error(StepError(*err))
        if callback is not None and count:
            r = buffer[0]
            callback(StepInfo(float(r[0]), float(r[1]), float(r[2]), int(r[3]), bool(r[4]), float(r[5]),
                              float(r[6]), float(r[7]), float(r[8])))
        if progress is not None:
            progress(model.time)
        if stop():
            return


def run_model(model, until: float, outputs, callback: Optional[Callable[[StepInfo], None]], *, max_steps: int,
              steady: Optional[float], progress, recorder):
    """Run `model` to `until` (checked by `check_run`) and return its result
    (``model._result``) with the snapshots at `outputs`; see
    ``Simulation.run``. The model gives its engine, time, max_dt, steps,
    volume(), state(), steady_residual(dt), _error(err), _sync() and
    _result(times, snapshots, log, initial volume)."""
    times, targets = output_times(outputs, until, model.time)
    log = StepLog(capacity_limit=int(max_steps))
    snaps: list = []
    v_start = model.volume()
    model._steady_time = None
    checked = [0]
    stall = _StallCheck(model.time, float(until))

    def settled() -> bool:
        """Whether the run has become steady (checked every few steps); a
        StepLimitError when its step has stalled."""
        stall(log, model.time)
        if steady is None or log.size - checked[0] < model.STEADY_CHECK_STEPS:
            return False
        checked[0] = log.size
        if model.steady_residual(log.last_dt) <= steady:
            model._steady_time = model.time
        return model._steady_time is not None

    try:
        for target in targets:
            while model.time < target and model._steady_time is None:
                if log.size >= max_steps:
                    raise StepLimitError(
                        f"the run reached its step limit (max_steps = {int(max_steps)}) at "
                        f"t = {model.time:.9g} s, before t = {plain(until)} s; allow more "
                        "steps (max_steps, or --max-steps on the command line) if the run "
                        "is meant to be this long",
                        time=model.time, element=-1, quantity="steps", value=float(log.size))
                _native(model, float(target), log, int(max_steps), settled, progress, recorder, callback)
            if model._steady_time is not None:
                # the outputs passed so far, and the steady state
                times = np.append(times[: len(snaps)], model.time)
                snaps.append(model.state())
                break
            if target in times:
                snaps.append(model.state())
    except (SimulationError, KeyboardInterrupt) as exc:
        # What was computed until then goes with the error (or the
        # interruption), so that a caller can keep it.
        exc.result = model._result(times[: len(snaps)], snaps, log, v_start)
        raise
    return model._result(times, snaps, log, v_start)
