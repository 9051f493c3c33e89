"""Manning's n by zones of chainage: a scenario's ``[[friction.zone]]``
tables, and the ensembles' ``manning@START:END`` parameters."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["FrictionZones"]


@dataclass(frozen=True)
class FrictionZones:
    """Manning's n along a channel: ``base`` everywhere but in the
    ``zones``, (start, end, n) triples, each over the element centroids x
    with start <= x < end (a later zone over an earlier one). A function of
    x, as the model's friction coefficient may be."""

    base: Any
    zones: tuple = ()

    def __call__(self, x) -> np.ndarray:
        x = np.asarray(x, dtype=np.float64)
        base = self.base(x) if callable(self.base) else self.base
        n = np.broadcast_to(np.asarray(base, dtype=np.float64), x.shape).copy()
        for start, end, value in self.zones:
            n[(x >= start) & (x < end)] = value
        return n

    def with_zone(self, start: float, end: float, value: float) -> "FrictionZones":
        """The zones with n = ``value`` over [start, end): that zone's n
        replaced where it is one already, else a new zone over the others."""
        zones = [(a, b, value) if (a, b) == (start, end) else (a, b, n) for a, b, n in self.zones]
        if all((a, b) != (start, end) for a, b, _ in self.zones):
            zones.append((start, end, value))
        return FrictionZones(self.base, tuple(zones))
