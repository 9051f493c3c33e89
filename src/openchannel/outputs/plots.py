"""What the figures of a run share: the colours of the output times and how
they are told apart (a legend beside the axes, or a colour bar when there
are many), time axes in seconds, hours or dates, the longitudinal profile
of the envelope, and the animation of the water surface.

matplotlib is imported only by the functions that draw.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional

import numpy as np

from .cf import BOUNDARY_STATIONS, DEFAULT_START

__all__ = ["MANY_TIMES", "LONG_RUN", "ANIMATION_WRITERS", "animation_writer", "animation_figure",
           "colors", "legend_outside", "profile_figure", "time_axis", "time_colors", "time_label",
           "write_animation"]

#: More output times than this are told apart by a colour bar, not a legend.
MANY_TIMES = 6
#: A run at least this long (s) has its times in hours.
LONG_RUN = 2 * 3600.0


def colors(n: int):
    """n colours along viridis (its yellow end left out: it is hard to see)."""
    from matplotlib import colormaps

    cmap = colormaps["viridis"]
    return [cmap(v) for v in np.linspace(0.0, 0.9, max(n, 1))]


def _hours(times, start: str) -> bool:
    times = np.asarray(times, dtype=np.float64)
    return start != DEFAULT_START or (times.size > 0 and float(times[-1] - times[0]) >= LONG_RUN) or (
        times.size > 0 and float(np.max(np.abs(times))) >= LONG_RUN)


def time_label(t: float, times, start: str = DEFAULT_START) -> str:
    """An output time as its legend shows it: seconds, or hours in a long
    run or one with a start date."""
    return f"t = {t / 3600.0:.4g} h" if _hours(times, start) else f"t = {t:g} s"


def time_colors(times, start: str = DEFAULT_START):
    """(colours, mappable, label): a colour per output time, spread by the
    time itself, and the colour bar's mappable and label (hours when the
    run is long or has a start date)."""
    from matplotlib import cm, colormaps
    from matplotlib.colors import ListedColormap, Normalize

    times = np.asarray(times, dtype=np.float64)
    hours = _hours(times, start)
    scale = 3600.0 if hours else 1.0
    shown = times / scale
    lo, hi = (float(shown.min()), float(shown.max())) if shown.size else (0.0, 1.0)
    norm = Normalize(lo, hi if hi > lo else lo + 1.0)
    cmap = ListedColormap(colormaps["viridis"](np.linspace(0.0, 0.9, 256)))
    mappable = cm.ScalarMappable(norm=norm, cmap=cmap)
    since = "" if start == DEFAULT_START else f" since {start} UTC"
    label = f"time ({'h' if hours else 's'}{since})"
    return [mappable.to_rgba(v) for v in shown], mappable, label


def legend_outside(ax, **kwargs):
    """The axes' legend to their right, outside them (never over the data)."""
    handles, labels = ax.get_legend_handles_labels()
    if not handles:
        return None
    return ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0,
                     fontsize="small", **kwargs)


def show_times(fig, axes, times, start: str = DEFAULT_START, mappable=None, label=None,
               outside: bool = True) -> None:
    """Tell the output times apart: with more than ``MANY_TIMES``, a colour bar
    beside ``axes`` (the lines carry no time labels); and the legend of the
    first axes (the times when they are few, the bed, the analytic
    solution, ...) beside it, or inside it where it covers least when not
    ``outside`` (a grid of panels, whose columns it would push apart)."""
    axes = list(axes)
    if len(times) > MANY_TIMES:
        if mappable is None:
            _, mappable, label = time_colors(times, start)
        fig.colorbar(mappable, ax=axes, label=label, fraction=0.04, pad=0.01)
    if outside:
        legend_outside(axes[0])
    elif axes[0].get_legend_handles_labels()[0]:
        axes[0].legend(fontsize="small", loc="best")


def time_axis(ax, times, start: str = DEFAULT_START):
    """The values to plot against for times in seconds since the start of
    the run, with ``ax``'s x axis set to match: dates (UTC) when the run has
    a start date, hours when it is long (``LONG_RUN``), else seconds."""
    times = np.asarray(times, dtype=np.float64)
    if start != DEFAULT_START:
        import matplotlib.dates as mdates

        origin = np.datetime64(start.replace(" ", "T"), "ms")
        shown = origin + np.round(times * 1000.0).astype("timedelta64[ms]")
        locator = mdates.AutoDateLocator()
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        ax.set_xlabel("time (UTC)")
        return shown
    if times.size and float(times.max() - min(times.min(), 0.0)) >= LONG_RUN:
        ax.set_xlabel("t (h)")
        return times / 3600.0
    ax.set_xlabel("t (s)")
    return times


def profile_figure(record):
    """The longitudinal profile of a run: the bed, the initial and the
    highest water surface (the envelope, from every step) and the lowest,
    with the gauge stations marked, over the largest discharge |Q| of the
    whole width along the channel. Its axes are labelled "profile" and
    "discharge"."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    env = record.result.envelope
    if env is None:
        raise ValueError(f"the run {record.name!r} has no envelope (it was not made by Simulation.run)")
    nodes = np.asarray(record.nodes, dtype=float)
    bed_x, bed = record.bed_line()
    fig = Figure(figsize=(9.0, 6.0), layout="constrained")
    FigureCanvasAgg(fig)
    ax, ax_q = fig.subplots(2, 1, sharex=True, height_ratios=(2, 1))
    top = float(np.nanmax(env.max_stage))
    bottom = float(np.nanmin(bed))
    span = max(top - bottom, 1e-9)
    floor = bottom - 0.06 * span
    ax.fill_between(bed_x, floor, bed, color="0.75", label="bed", zorder=1)
    initial = getattr(env, "initial_stage", None)
    if initial is not None:
        ax.plot(record.x, initial, color="C0", ls="--", lw=1.2, label=f"initial (t = {env.start:g} s)", zorder=3)
    ax.plot(record.x, env.max_stage, color="C3", lw=1.6, label="maximum water surface", zorder=4)
    ax.plot(record.x, env.min_stage, color="C0", lw=0.9, alpha=0.6, label="minimum water surface", zorder=3)
    ax_q.plot(record.x, env.max_discharge, color="C3", lw=1.4, label="maximum |Q|")
    table = record.gauges
    if table is not None:
        for name, x in zip(table.names, table.x):
            if name in BOUNDARY_STATIONS:
                continue
            for a in (ax, ax_q):
                a.axvline(x, color="k", lw=0.7, ls=":", zorder=2)
            peak = float(np.interp(x, record.x, env.max_stage))
            ax.plot([x], [peak], "v", color="k", ms=5, zorder=5)
            ax.annotate(name, (x, peak), xytext=(2, 6), textcoords="offset points", fontsize="x-small")
    ax.set_ylim(floor, top + 0.08 * span)
    ax.set_ylabel("elevation (m)")
    ax_q.set_ylabel("discharge (m³/s)")
    ax_q.set_xlabel("x (m)")
    ax_q.set_xlim(nodes[0], nodes[-1])
    ax.set_title(f"{record.name}: longitudinal profile, extremes over t = {env.start:g} .. "
                 f"{record.times[-1]:g} s" if len(record.times) else record.name, fontsize="medium")
    legend_outside(ax)
    for name, a in (("profile", ax), ("discharge", ax_q)):
        a.grid(True, lw=0.4, alpha=0.5)
        a.ticklabel_format(axis="y", useOffset=False)
        a.set_label(name)
    return fig


def write_profile(record, path) -> Path:
    """The `profile_figure` of a run as a PNG file."""
    path = Path(path)
    profile_figure(record).savefig(path, format="png", dpi=110)
    return path


# ---------------------------------------------------------------- animation

#: matplotlib's movie writers by file type, in the order they are tried.
ANIMATION_WRITERS = ((".mp4", "ffmpeg"), (".gif", "pillow"), (".gif", "imagemagick"))


class NoAnimationWriter(RuntimeError):
    """No matplotlib movie writer is installed."""


def animation_writer() -> tuple:
    """(suffix, writer name) of the first installed movie writer: ffmpeg
    (MP4), else pillow or ImageMagick (GIF). NoAnimationWriter when there is
    none."""
    from matplotlib import animation

    for suffix, name in ANIMATION_WRITERS:
        if animation.writers.is_available(name):
            return suffix, name
    raise NoAnimationWriter("an animation needs a matplotlib movie writer and none is installed: "
                            "install ffmpeg (MP4) or pillow (GIF, `pip install pillow`)")


def animation_figure(record):
    """(figure, update, frames): the water surface over the bed, one frame
    per output time, with the highest water surface of the run (when the
    envelope is known) for reference; ``update(k)`` draws frame k."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    nodes = np.asarray(record.nodes, dtype=float)
    bed_x, bed = record.bed_line()
    fig = Figure(figsize=(8.0, 4.0), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    top = float(np.nanmax(record.stage))
    env = getattr(record.result, "envelope", None)
    if env is not None:
        top = max(top, float(np.nanmax(env.max_stage)))
        ax.plot(record.x, env.max_stage, color="C3", lw=0.9, ls="--", label="maximum water surface")
    bottom = float(np.nanmin(bed))
    span = max(top - bottom, 1e-9)
    floor = bottom - 0.06 * span
    ax.fill_between(bed_x, floor, bed, color="0.75", label="bed")
    line, = ax.plot(record.x, record.stage[0], color="C0", lw=1.6, label="water surface")
    ax.set_ylim(floor, top + 0.08 * span)
    ax.set_xlim(nodes[0], nodes[-1])
    ax.set_xlabel("x (m)")
    ax.set_ylabel("elevation (m)")
    ax.grid(True, lw=0.4, alpha=0.5)
    ax.ticklabel_format(axis="y", useOffset=False)
    legend_outside(ax)
    title = ax.set_title("", fontsize="medium")

    def update(k: int):
        line.set_ydata(record.stage[k])
        title.set_text(f"{record.name}: {time_label(float(record.times[k]), record.times, record.start)}")
        return line, title

    update(0)
    return fig, update, len(record.times)


def _movie_suffix(path: Path) -> str:
    """.gif or .mp4: the file's own suffix, or that of the name a set's
    temporary (``.<name>.<token>.tmp``) stands for."""
    for suffix in (".gif", ".mp4"):
        if path.name.lower().endswith(suffix) or f"{suffix}." in path.name.lower():
            return suffix
    raise ValueError(f"an animation is a .gif or .mp4 file, not {path.name}")


def write_animation(record, path, writer: Optional[str] = None) -> Path:
    """The water surface at every output time as a movie: MP4 with ffmpeg,
    GIF with pillow or ImageMagick, by the file's suffix (the first
    installed writer for it when ``writer`` is not given)."""
    import contextlib
    import os

    from matplotlib import animation

    path = Path(path)
    suffix = _movie_suffix(path)
    if writer is None:
        names = [name for s, name in ANIMATION_WRITERS if s == suffix and animation.writers.is_available(name)]
        if not names:
            raise NoAnimationWriter(f"no installed matplotlib writer makes {suffix} files")
        writer = names[0]
    fig, update, frames = animation_figure(record)
    movie = animation.FuncAnimation(fig, update, frames=frames, blit=False)
    fps = max(2, min(12, frames // 4 or 1))
    # the writers choose the format by the suffix: written beside, then moved
    beside = path.with_name(f".{path.name}.movie{suffix}")
    try:
        movie.save(str(beside), writer=animation.writers[writer](fps=fps), dpi=90)
        os.replace(beside, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            beside.unlink()
    return path
