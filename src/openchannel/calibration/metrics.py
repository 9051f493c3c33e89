"""Goodness of fit of a simulated series to an observed one, at the
observation times, and the weighted objective over several series.

With observed values o_i and simulated s_i at the same times t_i:

- ``nse``, the Nash-Sutcliffe efficiency 1 - sum (s - o)^2 / sum (o - mean o)^2
  (1 is a perfect fit, 0 no better than the observed mean);
- ``kge``, the Kling-Gupta efficiency (Gupta et al. 2009)
  1 - sqrt((r - 1)^2 + (alpha - 1)^2 + (beta - 1)^2), with r the linear
  correlation, alpha = std s / std o and beta = mean s / mean o;
- ``rmse``, sqrt(mean (s - o)^2), in the variable's units;
- ``peak_error``, max s - max o (units), and ``peak_time_error``, the time
  of the simulated peak minus that of the observed one (s), each peak the
  first largest value at the observation times;
- ``volume_error``, for discharges (q, Q) the relative error of the volume
  passed, (int s dt - int o dt) / int o dt with the trapezoidal rule over
  the observation times; NaN for levels, whose time integral measures
  nothing physical.

The objective to minimise is a weighted sum over the series, each term a
sum of squares, so that a least-squares search minimises it directly:
``nse`` takes sum w (1 - NSE), ``kge`` sum w (1 - KGE)^2, ``rmse`` sum w
RMSE^2, over the sum of the weights.

These are a few lines of NumPy each; the hydrological metric libraries
(HydroErr, hydroeval) would bring more dependencies than formulas.
"""

from __future__ import annotations

import numpy as np

__all__ = ["METRICS", "OBJECTIVES", "fit_metrics", "kge", "nse", "residuals", "rmse"]

#: The metrics of each series, in the tables' order: name -> (units, long name).
METRICS = {
    "nse": ("1", "Nash-Sutcliffe efficiency"),
    "kge": ("1", "Kling-Gupta efficiency"),
    "rmse": (None, "root mean square error"),
    "peak_error": (None, "simulated peak minus observed peak"),
    "peak_time_error": ("s", "time of the simulated peak minus that of the observed peak"),
    "volume_error": ("1", "relative error of the volume passed (discharges only)"),
}
#: The objectives a calibration may minimise.
OBJECTIVES = ("nse", "kge", "rmse")

_DISCHARGES = ("q", "Q")


def nse(sim, obs) -> float:
    """Nash-Sutcliffe efficiency of ``sim`` against ``obs``."""
    s, o = np.asarray(sim, dtype=float), np.asarray(obs, dtype=float)
    return float(1.0 - np.sum((s - o) ** 2) / np.sum((o - np.mean(o)) ** 2))


def _kge_parts(s, o) -> np.ndarray:
    """(r - 1, alpha - 1, beta - 1) of the Kling-Gupta efficiency."""
    ds, do = s - np.mean(s), o - np.mean(o)
    ss, so = np.sqrt(np.mean(ds * ds)), np.sqrt(np.mean(do * do))
    r = np.mean(ds * do) / (ss * so)
    return np.array([r - 1.0, ss / so - 1.0, np.mean(s) / np.mean(o) - 1.0])


def kge(sim, obs) -> float:
    """Kling-Gupta efficiency (2009) of ``sim`` against ``obs``."""
    parts = _kge_parts(np.asarray(sim, dtype=float), np.asarray(obs, dtype=float))
    return float(1.0 - np.sqrt(np.sum(parts * parts)))


def rmse(sim, obs) -> float:
    """Root mean square error of ``sim`` against ``obs``."""
    d = np.asarray(sim, dtype=float) - np.asarray(obs, dtype=float)
    return float(np.sqrt(np.mean(d * d)))


def _integral(t, v) -> float:
    return float(np.sum(0.5 * (v[1:] + v[:-1]) * np.diff(t)))


def fit_metrics(times, sim, obs, variable: str = "stage") -> dict:
    """Every metric of ``METRICS`` of one series (NaN where the simulation
    has no value, or a metric is undefined)."""
    t, s, o = (np.asarray(a, dtype=float) for a in (times, sim, obs))
    if s.size == 0 or not np.all(np.isfinite(s)):
        return {name: float("nan") for name in METRICS}
    with np.errstate(divide="ignore", invalid="ignore"):
        out = {"nse": nse(s, o), "kge": kge(s, o), "rmse": rmse(s, o)}
        i, j = int(np.argmax(s)), int(np.argmax(o))
        out["peak_error"] = float(s[i] - o[j])
        out["peak_time_error"] = float(t[i] - t[j])
        volume = _integral(t, o) if t.size > 1 else 0.0
        out["volume_error"] = (float((_integral(t, s) - volume) / volume)
                               if variable in _DISCHARGES and volume != 0.0 else float("nan"))
    return out


def residuals(objective: str, sim, obs, weight: float = 1.0) -> np.ndarray:
    """The terms whose sum of squares is the series' share of the
    objective (before dividing by the sum of the weights): for ``nse``
    sqrt(w / sum (o - mean o)^2) (s - o), for ``kge`` sqrt(w) (r - 1,
    alpha - 1, beta - 1), for ``rmse`` sqrt(w / n) (s - o)."""
    s, o = np.asarray(sim, dtype=float), np.asarray(obs, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        if objective == "nse":
            return np.sqrt(weight / np.sum((o - np.mean(o)) ** 2)) * (s - o)
        if objective == "kge":
            return np.sqrt(weight) * _kge_parts(s, o)
        if objective == "rmse":
            return np.sqrt(weight / o.size) * (s - o)
    raise ValueError(f"unknown objective {objective!r}; the objectives are {', '.join(OBJECTIVES)}")
