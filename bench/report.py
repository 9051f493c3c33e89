"""What the benchmark scripts share: the machine's description and writing
a block of figures between a pair of markers in the README."""

import platform
from pathlib import Path

import numpy as np


def machine():
    """CPU model, Python and NumPy versions, for the figures' heading."""
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, Python {platform.python_version()}, NumPy {np.__version__}"


def replace_between(path, begin, end, block):
    """Put `block` between the markers `begin` and `end` of the file at
    `path`; False (and nothing written) when the file lacks either."""
    text = Path(path).read_text()
    if begin not in text or end not in text:
        return False
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    Path(path).write_text(f"{head}{begin}\n{block}\n{end}{tail}")
    return True
