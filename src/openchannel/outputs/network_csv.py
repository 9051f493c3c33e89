"""A network run as one CSV file in long format: one row per reach, output
time and element, under one header row of names with units, which
``pandas.read_csv`` reads with its defaults (``df[df.reach == "main"]``
is one reach, ``df.groupby("time")`` the profiles).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

__all__ = ["NETWORK_CSV_COLUMNS", "network_csv_header", "write_network_csv"]

#: The columns: the reach, the output time, then the element's values.
NETWORK_CSV_COLUMNS = ("reach", "time_s", "x_m", "z_m", "h_m", "u_m_s-1", "q_m2_s-1", "stage_m", "width_m",
                       "Q_m3_s-1")


def network_csv_header(sections: bool = False) -> list:
    """The CSV's columns: ``NETWORK_CSV_COLUMNS``, or for a network of cross
    sections the reach and a channel of sections' columns (``reach,time_s,
    x_m,z_m,h_m,stage_m,A_m2,Q_m3_s-1,top_width_m,hydraulic_radius_m,
    velocity_m_s-1``)."""
    from .writers import csv_header

    return ["reach", *csv_header(sections=True)] if sections else list(NETWORK_CSV_COLUMNS)


def write_network_csv(result, path) -> Path:
    """Every output time of every reach of a `NetworkResult`, written under
    a temporary name and renamed when complete; x in each reach's own
    chainage, q per unit width, Q of the whole width. A network of cross
    sections has the columns of `network_csv_header` (z the element's lowest
    point, h the depth above it, velocity Q / A)."""
    from .cf import SECTION_SOURCES
    from .writers import SECTION_CSV_COLUMNS, atomic_path

    path = Path(path)
    shaped = getattr(result, "channel_sections", None) is not None
    with atomic_path(path) as tmp, open(tmp, "w", newline="") as f:
        f.write(",".join(network_csv_header(shaped)) + "\n")
        for name in result.reach_names:
            one = result.reach(name)
            if shaped:
                values = [np.asarray(getattr(one, SECTION_SOURCES[c])) for c in SECTION_CSV_COLUMNS[3:]]
            else:
                width = np.broadcast_to(np.asarray(one.width, dtype=np.float64), one.h.shape)
                values = [one.h, one.u, one.q, one.stage, width, width * one.q]
            label = _quoted(name)
            for k, t in enumerate(one.times.tolist()):
                table = np.column_stack([one.x, one.z] + [v[k] for v in values])
                # the shortest text that reads back to the same double
                f.writelines(f"{label},{t!r}," + ",".join(map(repr, row)) + "\n" for row in table.tolist())
    return path


def _quoted(name: str) -> str:
    if any(c in name for c in ',"\n\r'):
        return '"' + name.replace('"', '""') + '"'
    return name
