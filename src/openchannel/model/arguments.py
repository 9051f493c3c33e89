"""The checks of a model's arguments: fields given as numbers, functions
or values, positive numbers, and the numerical settings."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .._numbers import is_number, plain
from ..engine import LIMITERS
from .stepping import DEFAULT_CFL, SCHEMES

__all__ = ["field_values", "positive", "numerical_settings"]

def _field(given, where: np.ndarray, what: str, *, allow_negative: bool = True) -> np.ndarray:
    """A number, a function of x or an array, as float64 values at ``where``."""
    if callable(given):
        values = given(where.copy())
    else:
        values = given
    try:
        if isinstance(values, (str, bytes)) or np.asarray(values).dtype.kind not in "iuf":
            raise TypeError
        a = np.array(np.broadcast_to(np.asarray(values, dtype=np.float64), where.shape))
    except (TypeError, ValueError):
        shape = np.shape(values)
        raise ValueError(f"{what} must be a number, a function of x or {where.size} values, got shape {shape}") from None
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"{what} is not finite at x = {where[bad[0]]:g} (index {bad[0]}): {plain(a[bad[0]])}")
    if not allow_negative:
        neg = np.flatnonzero(a < 0.0)
        if neg.size:
            raise ValueError(f"{what} is negative at x = {where[neg[0]]:g} (index {neg[0]}): {plain(a[neg[0]])}")
    return a


def _positive(value, what: str, *, allow_zero: bool = False, allow_inf: bool = False) -> float:
    """``value`` as a float, checked to be a finite positive number (zero with
    ``allow_zero``, infinity with ``allow_inf``); ``what`` names it in the message."""
    if not is_number(value):
        raise ValueError(f"{what} must be a number, got {plain(value)}")
    v = float(value)
    ok = (v >= 0.0 if allow_zero else v > 0.0) and (allow_inf or math.isfinite(v))
    if not ok or math.isnan(v):
        raise ValueError(f"{what} must be {'non-negative' if allow_zero else 'positive'} and finite, got {plain(value)}")
    return v


def _check_methods(scheme, limiter, order) -> None:
    if scheme not in SCHEMES:
        raise ValueError(f"unknown time-stepping scheme {scheme!r}; choose one of {sorted(SCHEMES)}")
    if not isinstance(limiter, str) or limiter not in LIMITERS:
        raise ValueError(f"unknown limiter {limiter!r}; choose one of {sorted(set(LIMITERS))}")
    if isinstance(order, bool) or order not in (1, 2):
        raise ValueError(f"order must be 1 or 2, got {plain(order)}")


def numerical_settings(g, cfl, scheme, limiter, order) -> tuple:
    """(g, cfl) as floats, once gravity, the Courant number, the scheme, the
    limiter and the order are checked as `Simulation` checks them; a cfl of
    None is the scheme's own (``DEFAULT_CFL``)."""
    g = _positive(g, "g")
    _check_methods(scheme, limiter, order)
    cfl = DEFAULT_CFL[scheme] if cfl is None else _positive(cfl, "cfl")
    if cfl > 1.0:
        raise ValueError(f"cfl must lie in (0, 1], got {cfl!r}")
    return g, cfl


field_values = _field
positive = _positive
