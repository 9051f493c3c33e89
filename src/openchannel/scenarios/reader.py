"""The reader of scenario files: it collects every problem of a file, each
with its key, so that all are reported at once.

`Reader` checks single values (numbers, integers, choices, strings, arrays)
and reads tables (`Reader.columns`, by the strict rules of
`openchannel.scenarios.tables`) and profiles along the channel; the
sections of a file are read with it in `openchannel.scenarios.sections`.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from .._names import check_name
from .data import Constant, Limits, Profile, ScenarioError, Table
from .tables import Column, X, read_csv, read_inline, resolve_path

__all__ = ["Reader", "check_name", "describe", "key_of", "short"]

_ABSENT = object()


class Reader:
    """Collects the problems of one file; each accessor returns None when
    the value is missing or wrong, so that reading goes on and every
    problem is reported at once."""

    def __init__(self, base: Path, limits: Limits, start: Optional[str] = None):
        self.base = Path(base)
        self.limits = limits
        self.problems: list[str] = []
        #: The date of t = 0 when the file sets [time] start (dates in tables need it).
        self.start = start
        #: The tables read: (key, file or "inline", the columns with their units).
        self.units: list[tuple] = []

    def sub(self) -> "Reader":
        """A reader of one part of the file, whose problems the caller
        files under that part's key."""
        return Reader(self.base, self.limits, self.start)

    def fail(self, key: str, message: str) -> None:
        """Record a problem with ``key``; the file is refused once all problems are known."""
        self.problems.append(f"{key}: {message}")

    def table(self, data: dict, key: str, where: str, required: bool = False) -> Optional[dict]:
        """The sub-table ``key`` of ``data``, or None (a problem if required or not a table)."""
        name = f"{where}.{key}" if where else key
        if key not in data:
            if required:
                self.fail(f"[{name}]", "missing section")
            return None
        value = data[key]
        if not isinstance(value, dict):
            self.fail(name, f"must be a table, got {describe(value)}")
            return None
        return value

    def known(self, data: dict, where: str, keys: Sequence[str]) -> None:
        """Record every key of ``data`` that is not one of ``keys``."""
        for key in data:
            if key not in keys:
                self.fail(key_of(where, key), f"unknown key; expected one of {', '.join(keys)}")

    def _get(self, data: dict, key: str, where: str, required: bool, missing: str = "missing"):
        """data[key], or _ABSENT (noting the problem if the key is required)."""
        if key in data:
            return data[key]
        if required:
            self.fail(key_of(where, key), missing)
        return _ABSENT

    def number(self, data: dict, key: str, where: str, *, required: bool = False,
               default=None, minimum=None, exclusive_minimum=None, maximum=None):
        """The finite number at ``key``, checked against its bounds, or ``default``."""
        name = key_of(where, key)
        value = self._get(data, key, where, required)
        if value is _ABSENT:
            return default
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(name, f"must be a number, got {describe(value)}")
            return None
        value = float(value)
        if not math.isfinite(value):
            self.fail(name, f"must be finite, got {value}")
        elif minimum is not None and value < minimum:
            self.fail(name, f"must be at least {minimum:g}, got {value:g}")
        elif exclusive_minimum is not None and value <= exclusive_minimum:
            self.fail(name, f"must be greater than {exclusive_minimum:g}, got {value:g}")
        elif maximum is not None and value > maximum:
            self.fail(name, f"must be at most {maximum:g}, got {value:g}")
        else:
            return value
        return None

    def integer(self, data: dict, key: str, where: str, *, required=False, default=None,
                minimum=None, choices=None):
        """The integer at ``key``, checked against ``minimum`` and ``choices``, or ``default``."""
        name = key_of(where, key)
        value = self._get(data, key, where, required)
        if value is _ABSENT:
            return default
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(name, f"must be an integer, got {describe(value)}")
            return None
        if choices is not None and value not in choices:
            self.fail(name, f"must be one of {', '.join(map(str, choices))}, got {value}")
            return None
        if minimum is not None and value < minimum:
            self.fail(name, f"must be at least {minimum}, got {value}")
            return None
        return value

    def choice(self, data: dict, key: str, where: str, choices: Sequence[str], *,
               required=False, default=None):
        """The string at ``key``, one of ``choices``, or ``default``."""
        name = key_of(where, key)
        value = self._get(data, key, where, required, f"missing; one of {', '.join(choices)}")
        if value is _ABSENT:
            return default
        if not isinstance(value, str):
            self.fail(name, f"must be a string, one of {', '.join(choices)}; got {describe(value)}")
            return None
        if value.lower() not in choices:
            self.fail(name, f"unknown value {value!r}; expected one of {', '.join(choices)}")
            return None
        return value.lower()

    def string(self, data: dict, key: str, where: str, default=None):
        """The string at ``key``, or ``default``."""
        if key not in data:
            return default
        value = data[key]
        if not isinstance(value, str):
            self.fail(key_of(where, key), f"must be a string, got {describe(value)}")
            return None
        return value

    def name(self, data: dict, where: str, why: str = "") -> Optional[str]:
        """The table's ``name``: required, and a name by the rule of every
        name (``check_name``); None when it is missing or is not one."""
        name = self.string(data, "name", where)
        if "name" not in data:
            self.fail(key_of(where, "name"), "missing" + why)
        elif name is not None and check_name(name):
            self.fail(key_of(where, "name"), check_name(name))
            return None
        return name

    def numbers(self, value, name: str, *, increasing=False, nondecreasing=False,
                minimum=None, length=None) -> Optional[tuple]:
        """A non-empty list of finite numbers as a tuple, checked for order, bounds and length."""
        if not isinstance(value, list) or not value:
            self.fail(name, f"must be a non-empty array of numbers, got {describe(value)}")
            return None
        if self.limits.exceeded("rows", len(value)):
            self.fail(name, f"{self.limits.exceeded('rows', len(value))}")
            return None
        if any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in value):
            self.fail(name, "must contain numbers only")
            return None
        arr = np.asarray(value, dtype=float)
        if not np.all(np.isfinite(arr)):
            self.fail(name, "must contain finite numbers only")
            return None
        return self.check_array(arr, name, increasing=increasing, nondecreasing=nondecreasing,
                                 minimum=minimum, length=length)

    def check_array(self, arr, name, *, increasing=False, nondecreasing=False, minimum=None,
                     length=None):
        """Check an array of numbers read from a file for order, bounds and length."""
        if length is not None and len(arr) != length:
            self.fail(name, f"has {len(arr)} values where {length} are needed")
            return None
        d = np.diff(arr)
        if increasing and np.any(d <= 0):
            i = int(np.argmax(d <= 0))
            self.fail(name, f"must be strictly increasing; value {i + 2} ({arr[i + 1]:g}) "
                            f"follows {arr[i]:g}")
            return None
        if nondecreasing and np.any(d < 0):
            i = int(np.argmax(d < 0))
            self.fail(name, f"must not decrease; value {i + 2} ({arr[i + 1]:g}) follows {arr[i]:g}")
            return None
        if minimum is not None and np.any(arr < minimum):
            self.fail(name, f"must be at least {minimum:g}; found {float(arr.min()):g}")
            return None
        return tuple(float(v) for v in arr)


    def reach(self, data: dict, where: str, reaches, why: str = "") -> Optional[str]:
        """The name under ``reach`` of a network's table, one of ``reaches``,
        or None (the problem noted)."""
        name = self.string(data, "reach", where)
        if "reach" not in data:
            self.fail(key_of(where, "reach"), "missing" + why)
        elif name is not None and name not in reaches:
            self.fail(key_of(where, "reach"), f"unknown reach {name!r}; the reaches are {', '.join(sorted(reaches))}")
            name = None
        return name

    def columns(self, value, name: str, columns: Sequence[Column], *, rows: int = 2):
        """(where, one `Found` per column) of a table given as a CSV file name
        or inline, or None (the problem noted); ``where`` names the key and
        the file for later checks of the values."""
        try:
            if isinstance(value, str) and value:
                path = resolve_path(self.base, value)
                where, source = f"{name} ({path})", value
                found = read_csv(path, columns, start=self.start, limits=self.limits, where=where, rows=rows)
            elif isinstance(value, dict):
                where, source = name, "inline"
                found = read_inline(value, columns, start=self.start, where=name, rows=rows, limits=self.limits)
            else:
                self.fail(name, "must be an inline table or a CSV file name, with the columns "
                                f"{'; '.join(c.accepted() for c in columns)}; got {describe(value)}")
                return None
        except ScenarioError as e:
            self.problems.extend(e.problems)
            return None
        self.units.append((name, source, ", ".join(f"{f.header} ({f.unit})" for f in found)))
        return where, found

    def profile(self, data: dict, key: str, where: str, column: Column, *, minimum=None):
        """(profile, header) of a value along the channel, or None: a number,
        an inline table ``{ x = [...], <column> = [...] }`` or a CSV file
        ``{ file = "..." }`` with columns x and one of ``column``'s headers.
        A number's header is ``key``."""
        name = key_of(where, key)
        if key not in data:
            return None
        value = data[key]
        if not isinstance(value, dict):
            number = self.number(data, key, where, minimum=minimum)
            return None if number is None else (Constant(number), key)
        if set(value) == {"file"}:
            found = self.columns(value["file"], f"{name}.file", (X, column))
        else:
            found = self.columns(value, name, (X, column))
        if found is None:
            return None
        label, (x, v) = found
        xs = self.check_array(x.values, x.label, nondecreasing=True)
        vs = self.check_array(v.values, v.label, minimum=minimum)
        if xs is None or vs is None:
            return None
        return Table(xs, vs), v.header


def key_of(where: str, key: str) -> str:
    """The dotted name of ``key`` in the table ``where``."""
    return f"{where}.{key}" if where else key


def describe(value) -> str:
    """A value's kind and a short form of it, for messages."""
    kind = {bool: "a boolean", str: "a string", list: "an array", dict: "a table"}
    for t, text in kind.items():
        if isinstance(value, t):
            return f"{text} ({short(value)})" if t is not dict else text
    return f"{type(value).__name__} {short(value)}"


def short(value) -> str:
    """A value as a message shows it: short, whatever its size or depth."""
    import reprlib

    shorter = reprlib.Repr()
    shorter.maxlevel, shorter.maxlist, shorter.maxstring = 2, 6, 60
    return shorter.repr(value)


