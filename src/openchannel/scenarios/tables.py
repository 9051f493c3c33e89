"""Tables of numbers in scenario files, read so that they cannot be misread.

A table is a CSV file or an inline TOML table whose columns are found by
their exact names, each name stating its unit: ``t`` (s), ``t_min``,
``t_h``, ``t_day``, or ``time`` (ISO dates, counted from the scenario's
``[time] start``); ``q`` (m2/s, per unit width) and ``Q`` (m3/s, the whole
width); ``stage`` and ``depth`` (m); ``x``, ``z`` and ``b`` (m). Case
matters (``Q`` is never ``q``) and nothing is read by position: a header
that is unknown, given twice or missing is an error that names the file,
the header and the names accepted.

`read_csv` reads a CSV file by such a description (a tuple of `Column`);
other readers of observed series (calibration data, say) use it as the
scenario reader does.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping, Optional, Sequence

import numpy as np

from .data import Limits, ScenarioError

__all__ = ["Column", "Found", "DEPTH", "DISCHARGE", "LEVEL", "STAGE", "TIME", "X", "read_csv", "read_file",
           "read_inline", "to_seconds", "column_names"]


@dataclass(frozen=True)
class Column:
    """One column of a table: the headers that may name it, each with its
    unit and the factor that turns its values into the model's unit (None
    for the ISO dates of ``time``); ``what`` names the quantity in messages."""

    what: str
    headers: Mapping[str, tuple]  # header -> (unit, factor to SI or None)

    def accepted(self) -> str:
        """The accepted headers as a message lists them: ``t (s), t_h (h)``."""
        return " or ".join(f"{h} ({unit})" for h, (unit, _) in self.headers.items())


@dataclass(frozen=True)
class Found:
    """A column as read: the header that named it, its unit and its values
    in the model's unit (seconds, metres, m2/s or m3/s as the header says)."""

    header: str
    unit: str
    values: np.ndarray
    #: How messages name the column: ``key (file) column Q`` or ``key.Q``.
    label: str = ""


#: Time: seconds, minutes, hours, days, or ISO dates after [time] start.
TIME = Column("time", {"t": ("s", 1.0), "t_min": ("min", 60.0), "t_h": ("h", 3600.0),
                       "t_day": ("day", 86400.0), "time": ("ISO date", None)})
#: A discharge: per unit width q or of the whole width Q.
DISCHARGE = Column("discharge", {"q": ("m2/s", 1.0), "Q": ("m3/s", 1.0)})
#: A stage column, the water-surface level in metres above the datum.
STAGE = Column("stage", {"stage": ("m", 1.0)})
#: A depth column, in metres.
DEPTH = Column("depth", {"depth": ("m", 1.0)})
#: The level of a rating: the depth (``h`` or ``depth``) or the stage.
LEVEL = Column("level", {"h": ("m, depth", 1.0), "depth": ("m, depth", 1.0), "stage": ("m, stage", 1.0)})
#: A chainage column, x in metres along the channel.
X = Column("x", {"x": ("m", 1.0)})


def column_names(columns: Sequence[Column]) -> str:
    """Every accepted header of ``columns``, as messages list them."""
    return "; ".join(c.accepted() for c in columns)


def read_file(path, limits: Limits = Limits()) -> bytes:
    """The bytes of a regular file no larger than ``limits.file_size``.

    A FIFO, a device or a folder is refused without blocking on it or
    reading from it; ScenarioError says why."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        raise ScenarioError([f"cannot be read: {e.strerror or e}"]) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ScenarioError(["cannot be read: not a regular file"])
        too_big = limits.exceeded("file_size", info.st_size)
        if too_big:
            raise ScenarioError([f"is too large: {too_big}"])
        with open(fd, "rb", closefd=False) as f:
            data = f.read(limits.file_size + 1)
    except OSError as e:
        raise ScenarioError([f"cannot be read: {e.strerror or e}"]) from None
    finally:
        os.close(fd)
    if len(data) > limits.file_size:  # it grew while being read
        raise ScenarioError([f"is too large: {limits.exceeded('file_size', len(data))}"])
    return data


def to_seconds(dates, start: Optional[str], where: str) -> np.ndarray:
    """ISO dates (text or datetime; a date without a zone is UTC) as seconds
    after ``start`` (``YYYY-MM-DD hh:mm:ss`` UTC); ScenarioError without a
    start or for a value that is not a date."""
    if start is None:
        raise ScenarioError([f"{where}: a time column of dates needs the date of t = 0: "
                             "set [time] start, or give the times in t (s), t_min, t_h or t_day"])
    origin = _dt.datetime.fromisoformat(start)
    out = np.empty(len(dates))
    for i, value in enumerate(dates):
        if isinstance(value, str):
            try:
                value = _dt.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
            except ValueError:
                raise ScenarioError([f"{where}: row {i + 1}: {value.strip()!r} is not an ISO date"]) from None
        if isinstance(value, _dt.time) or not isinstance(value, _dt.date):
            raise ScenarioError([f"{where}: row {i + 1}: {value!r} is not a date"])
        if not isinstance(value, _dt.datetime):
            value = _dt.datetime(value.year, value.month, value.day)
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        out[i] = (value - origin).total_seconds()
    return out


def _match(headers: Sequence[str], columns: Sequence[Column], where: str, word: str = "column") -> list:
    """The index of the header of each column; ScenarioError naming an
    unknown, repeated or missing header and the names accepted."""
    owner = {h: k for k, c in enumerate(columns) for h in c.headers}
    accepted = column_names(columns)
    problems, index = [], [None] * len(columns)
    for i, h in enumerate(headers):
        k = owner.get(h)
        if k is None:
            near = [name for name in owner if name.lower() == h.lower()]
            hint = f" (names are case-sensitive: {' or '.join(near)}?)" if near else ""
            problems.append(f"{where}: unknown {word} {h!r}{hint}; the {word}s are {accepted}")
        elif index[k] is not None:
            first = headers[index[k]]
            problems.append(f"{where}: {word} {h!r} gives the {columns[k].what} again "
                            f"(after {first!r}); give it once, as {columns[k].accepted()}")
        else:
            index[k] = i
    for k, c in enumerate(columns):
        if index[k] is None:
            problems.append(f"{where}: no {c.what} {word}; name it {c.accepted()}")
    if problems:
        raise ScenarioError(problems)
    return index


def _convert(column: Column, header: str, raw, start: Optional[str], label: str) -> Found:
    unit, factor = column.headers[header]
    if factor is None:
        return Found(header, unit, to_seconds(raw, start, label), label)
    values = np.asarray(raw, dtype=float)
    return Found(header, unit, values * factor if factor != 1.0 else values, label)


def read_csv(path, columns: Sequence[Column], *, start: Optional[str] = None, limits: Limits = Limits(),
             where: Optional[str] = None, rows: int = 2) -> tuple:
    """The columns of a CSV file, one `Found` per `Column`, in that order.

    The first line that is neither blank nor a ``#`` comment is the header;
    every header must name one of ``columns`` (exactly, case included), each
    column once. Values are numbers, or ISO dates in a ``time`` column
    (seconds after ``start`` then). At least ``rows`` data rows. Any problem
    is a ScenarioError whose messages name the file (``where``, default
    the path)."""
    where = str(path) if where is None else where
    try:
        text = read_file(path, limits).decode("utf-8-sig")
        lines = []
        for row in csv.reader(io.StringIO(text, newline="")):
            if row and any(c.strip() for c in row) and not row[0].lstrip().startswith("#"):
                lines.append([c.strip() for c in row])
                if limits.exceeded("rows", len(lines) - 1):
                    raise ScenarioError([f"{where}: {limits.exceeded('rows', len(lines) - 1)}"])
    except ScenarioError as e:
        raise ScenarioError([p if p.startswith(where) else f"{where}: {p}" for p in e.problems]) from None
    except (UnicodeDecodeError, csv.Error) as e:
        raise ScenarioError([f"{where}: is not a readable CSV file: {e}"]) from None
    if not lines:
        raise ScenarioError([f"{where}: is empty; it needs a header row naming the columns "
                             f"({column_names(columns)}) and at least {rows} rows of values"])
    header = lines[0]
    if all(_is_number(c) for c in header):
        raise ScenarioError([f"{where}: the first row ({','.join(header)}) holds numbers, not the names "
                             f"of the columns; columns are read by name, never by position: give a header "
                             f"row ({column_names(columns)})"])
    index = _match(header, columns, where)
    body = lines[1:]
    if len(body) < rows:
        raise ScenarioError([f"{where}: needs at least {rows} rows of values under its header"])
    found = []
    for k, c in zip(index, columns):
        raw = []
        for line, row in enumerate(body, start=1):
            if len(row) != len(header):
                raise ScenarioError([f"{where}: data row {line} ({','.join(row)}) has {len(row)} values "
                                     f"where the header names {len(header)}"])
            raw.append(row[k])
        if c.headers[header[k]][1] is not None:
            bad = next((i for i, v in enumerate(raw) if not _is_number(v)), None)
            if bad is not None:
                raise ScenarioError([f"{where}: data row {bad + 1}: {header[k]} = {raw[bad]!r} is not a number"])
        f = _convert(c, header[k], raw, start, f"{where} column {header[k]}")
        if not np.all(np.isfinite(f.values)):
            raise ScenarioError([f"{where}: column {header[k]} holds non-finite values"])
        found.append(f)
    return tuple(found)


def read_inline(table: Mapping, columns: Sequence[Column], *, start: Optional[str] = None,
                where: str, rows: int = 2, limits: Limits = Limits()) -> tuple:
    """The columns of an inline table ``{ t = [...], Q = [...] }`` by the
    rules of `read_csv` (its keys are the headers); ScenarioError naming
    the key."""
    headers = list(table)
    index = _match(headers, columns, where, "key")
    found, size = [], None
    for k, c in zip(index, columns):
        h = headers[k]
        value = table[h]
        name = f"{where}.{h}"
        if not isinstance(value, list) or not value:
            raise ScenarioError([f"{name}: must be a non-empty array, got {type(value).__name__}"])
        if limits.exceeded("rows", len(value)):
            raise ScenarioError([f"{name}: {limits.exceeded('rows', len(value))}"])
        if c.headers[h][1] is not None and any(isinstance(v, bool) or not isinstance(v, (int, float))
                                               for v in value):
            raise ScenarioError([f"{name}: must contain numbers only"])
        if size is not None and len(value) != size:
            raise ScenarioError([f"{name}: has {len(value)} values where {size} are needed"])
        size = len(value)
        f = _convert(c, h, value, start, name)
        if not np.all(np.isfinite(f.values)):
            raise ScenarioError([f"{name}: must contain finite numbers only"])
        found.append(f)
    if size is not None and size < rows:
        raise ScenarioError([f"{where}: needs at least {rows} points"])
    return tuple(found)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def resolve_path(base: Path, value) -> Path:
    """A file name of a scenario, relative to the scenario's folder."""
    path = Path(value)
    return path if path.is_absolute() else Path(base) / path
