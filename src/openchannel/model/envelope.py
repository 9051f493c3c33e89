"""Envelopes: the extremes of the flow at every element over a run.

Every run tracks, per element, the largest and smallest stage w = z + h, the
largest magnitude of the discharge |Q| of the whole width (m^3/s) and of the
velocity |u|, each with the time it was first reached. They are taken from
the state at the start of the run and after every step, inside the native
engine's loop (``src/engine/envelope.cpp``) for channels and networks
alike, so a peak between two output times is never missed.

A run continued from a saved state starts its envelope at that state: the
envelope of a restarted run covers the restarted part only.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

__all__ = ["ENVELOPE_ROWS", "Envelope"]

#: The rows of the engine's (8, N) block, in its order.
ENVELOPE_ROWS = ("max_stage", "max_stage_time", "min_stage", "min_stage_time",
                 "max_discharge", "max_discharge_time", "max_velocity", "max_velocity_time")


@dataclass
class Envelope:
    """Per element: ``max_stage``, ``min_stage`` (m), ``max_discharge``
    (largest |Q|, m^3/s), ``max_velocity`` (largest |u|, m/s), and the
    time (s) each was first reached, ``<name>_time``; ``start`` is the
    time the tracking began. ``rows`` is the (8, N) block they are views
    of, in the order of ``ENVELOPE_ROWS``."""

    rows: np.ndarray
    start: float
    #: The time of the last pass (the end of the run so far).
    end: float = float("nan")
    #: The stage at the start (the first pass's), for the profile.
    initial_stage: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        self.rows = np.asarray(self.rows, dtype=np.float64)
        if self.rows.ndim != 2 or self.rows.shape[0] != len(ENVELOPE_ROWS):
            raise ValueError(f"an envelope is an ({len(ENVELOPE_ROWS)}, N) block, got shape {self.rows.shape}")

    def __getattr__(self, name: str) -> np.ndarray:
        if name in ENVELOPE_ROWS:
            return self.rows[ENVELOPE_ROWS.index(name)]
        raise AttributeError(name)

    @classmethod
    def empty(cls, n: int, start: float) -> "Envelope":
        """An envelope of n elements to be set by the engine's first pass."""
        return cls(np.full((len(ENVELOPE_ROWS), n), np.nan), float(start))

    def started(self) -> None:
        """Keep the initial stage, once the first pass has set the rows."""
        self.initial_stage = self.max_stage.copy()
        self.end = self.start

    def upto(self, t: float) -> "Envelope":
        """A copy, which covers the run up to time t."""
        out = self.copy()
        out.end = float(t)
        return out

    def select(self, where) -> "Envelope":
        """The envelope of some elements (an index or slice)."""
        return Envelope(self.rows[:, where].copy(), self.start, self.end,
                        None if self.initial_stage is None else self.initial_stage[where].copy())

    def copy(self) -> "Envelope":
        """A copy that owns its arrays."""
        return self.select(slice(None))
