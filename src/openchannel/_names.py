"""The rule for the names users give: scenarios, reaches, junctions,
structures and gauges.

A name may become a file name, a NetCDF string or a line of a summary, so it
is a plain file name: not empty, no path separator, no control character
(which would reach a terminal or a file unescaped), no leading dot and at
most 200 bytes.
"""

from __future__ import annotations

import os
import reprlib
from typing import Optional

__all__ = ["check_name", "require_name"]


def _short(value) -> str:
    shorter = reprlib.Repr()
    shorter.maxstring = 60
    return shorter.repr(value)


def check_name(name) -> Optional[str]:
    """Why ``name`` cannot be a name (None when it can)."""
    if not isinstance(name, str) or not name:
        return "must be a non-empty file name"
    if any(sep and sep in name for sep in ("/", "\\", os.sep, os.altsep)):
        return f"must be a plain file name without a path separator, got {_short(name)}"
    if any(ord(c) < 32 or 127 <= ord(c) < 160 for c in name):
        return f"must not contain control characters, got {_short(name)}"
    if name.startswith("."):
        return f"must not start with a dot, got {_short(name)}"
    if len(name.encode("utf-8", "surrogateescape")) > 200:
        return "must be at most 200 bytes long"
    return None


def require_name(name, what: str) -> str:
    """``name`` when it is one; else ValueError saying why, about ``what``
    ("a reach's name", ...)."""
    problem = check_name(name)
    if problem:
        raise ValueError(f"{what} {problem}" if isinstance(name, str) else f"{what} {problem}, got {_short(name)}")
    return name
