"""Numbers as users give them and as messages show them.

`real` accepts a number of any numeric type (Python or NumPy), never a string
or a boolean, and returns it as a float; `plain` writes a number the way a
person would type it (``-0.01``, not ``np.float64(-0.01)``).
"""

from __future__ import annotations

from numbers import Integral, Real

import numpy as np

__all__ = ["plain", "real", "is_number"]


def is_number(value) -> bool:
    """True for ints and reals of Python or NumPy, False for bool and str."""
    return isinstance(value, (Real, np.number)) and not isinstance(value, (bool, np.bool_))


def real(value, what: str) -> float:
    """``value`` as a float; ValueError naming ``what`` if it is no number."""
    if not is_number(value):
        raise ValueError(f"{what} must be a number, got {plain(value)}")
    return float(value)


def plain(value) -> str:
    """A number as typed (shortest form that reads back the same), anything
    else as its repr, shortened when long."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (Integral, np.integer)):
        return str(int(value))
    if isinstance(value, (Real, np.floating)):
        return repr(float(value))
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."
