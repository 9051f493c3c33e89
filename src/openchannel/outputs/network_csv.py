"""A network run as one CSV file in long format: one row per reach, output
time and element, under one header row of names with units, which
``pandas.read_csv`` reads with its defaults (``df[df.reach == "main"]``
is one reach, ``df.groupby("time")`` the profiles).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

__all__ = ["NETWORK_CSV_COLUMNS", "write_network_csv"]

#: The columns: the reach, the output time, then the element's values.
NETWORK_CSV_COLUMNS = ("reach", "time_s", "x_m", "z_m", "h_m", "u_m_s-1", "q_m2_s-1", "stage_m", "width_m",
                       "Q_m3_s-1")


def write_network_csv(result, path) -> Path:
    """Every output time of every reach of a `NetworkResult`, written under
    a temporary name and renamed when complete; x in each reach's own
    chainage, q per unit width, Q of the whole width."""
    from .writers import atomic_path

    path = Path(path)
    with atomic_path(path) as tmp, open(tmp, "w", newline="") as f:
        f.write(",".join(NETWORK_CSV_COLUMNS) + "\n")
        for name in result.reach_names:
            one = result.reach(name)
            width = np.broadcast_to(np.asarray(one.width, dtype=np.float64), one.x.shape)
            label = _quoted(name)
            for k, t in enumerate(one.times.tolist()):
                table = np.column_stack([one.x, one.z, one.h[k], one.u[k], one.q[k], one.stage[k], width,
                                         width * one.q[k]])
                # the shortest text that reads back to the same double
                f.writelines(f"{label},{t!r}," + ",".join(map(repr, row)) + "\n" for row in table.tolist())
    return path


def _quoted(name: str) -> str:
    if any(c in name for c in ',"\n\r'):
        return '"' + name.replace('"', '""') + '"'
    return name
