"""A calibration's result: the best parameters, the metrics at each gauge,
every evaluated member as a Dataset, what the data say about each
parameter, and the files (the members' NetCDF, the plot, the calibrated
scenario)."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np

from ..ensemble.dataset import variable_name
from ..ensemble.parameters import apply
from ..outputs import cf
from .metrics import METRICS, fit_metrics
from .observed import VARIABLES

__all__ = ["BEST_FRACTION", "CalibrationResult", "build_result", "identifiability"]

#: The share of the members, by objective, whose spread the plot and the
#: identifiability report show.
BEST_FRACTION = 0.1
# A parameter within this share of its range from a bound "sits on" it.
_ON_BOUND = 0.005
# A parameter whose standard error exceeds this share of its range is
# poorly identified.
_LOOSE = 0.25


@dataclass
class CalibrationResult:
    """The outcome of `calibrate`.

    ``best``, the best parameter values by name; ``objective``, its value;
    ``metrics``, a pandas DataFrame of every metric (``METRICS``) for each
    observed series (index gauge, variable) for the best member;
    ``members``, an xarray Dataset over ``member`` of every evaluated
    member (its parameters, objective, phase, status, metrics and simulated
    values at the observation times); ``identifiability``, per parameter
    its standard error from the objective's curvature (NaN without one) and
    the range of the best 10% of the Latin hypercube's members (of all the
    members when the sample has fewer than 10); ``warnings``, plain
    sentences on parameters at their bounds, poorly identified or a flat
    objective; ``scenario``, the calibrated scenario."""

    best: Dict[str, float]
    objective: float
    metric: str
    metrics: object
    members: object
    identifiability: Dict[str, dict]
    warnings: List[str]
    scenario: object
    notes: List[str] = field(default_factory=list)

    def summary(self) -> str:
        """The report the command prints."""
        ds = self.members
        ok = int(np.sum(ds["status"].values == "ok"))
        lines = [f"{self.scenario.name}: calibrated {', '.join(self.best)} by {self.metric.upper()} "
                 f"({ds.attrs['method']} search, seed {ds.attrs['seed']}): {ds.sizes['member']} members run "
                 f"of at most {ds.attrs['max_runs']}, {ok} succeeded"]
        width = max(len(n) for n in self.best)
        spread = "sample" if int(np.sum(ds["phase"].values == "sample")) >= 10 else "members"
        lines.append(f"  best parameters (standard error from the curvature; range of the best 10% of the {spread})")
        for name, value in self.best.items():
            info = self.identifiability[name]
            se = info["standard_error"]
            se_text = f"+- {se:.3g}" if math.isfinite(se) else "+- ?"
            lines.append(f"    {name:<{width}}  {value:.6g}  {se_text}  [{info['best_low']:.6g}, "
                         f"{info['best_high']:.6g}]")
        lines.append(f"  objective          {self.objective:.6g}")
        lines.append("  fit at the gauges")
        table = self.metrics
        for (gauge, variable), row in table.iterrows():
            units = VARIABLES[variable][0]
            volume = "" if not math.isfinite(row["volume_error"]) else f", volume {100 * row['volume_error']:+.2f}%"
            lines.append(f"    {gauge}:{variable}  NSE {row['nse']:.4f}, KGE {row['kge']:.4f}, RMSE "
                         f"{row['rmse']:.4g} {units}, peak {row['peak_error']:+.4g} {units} at "
                         f"{row['peak_time_error']:+.4g} s{volume}")
        lines.extend(f"  note: {n}" for n in self.notes)
        lines.extend(f"  warning: {w}" for w in self.warnings)
        return "\n".join(lines)

    def plot(self):
        """A matplotlib Figure: at each observed series, the observations,
        the best member and the spread of the best 10% of the members."""
        import matplotlib

        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt

        ds = self.members
        n = ds.sizes["series"]
        fig, axes = plt.subplots(n, 1, figsize=(8, 2.6 * n), squeeze=False, sharex=True)
        best = int(ds.attrs["best_member"])
        chosen = _best_members(ds)
        for k, ax in enumerate(axes[:, 0]):
            at = ds["obs_series"].values == k
            t = ds["obs_time"].values[at] / 3600.0
            sim = ds["simulated"].values[:, at]
            if chosen.size > 1:
                ax.fill_between(t, np.nanmin(sim[chosen], axis=0), np.nanmax(sim[chosen], axis=0), color="C0",
                                alpha=0.25, lw=0, label=f"best {100 * BEST_FRACTION:.0f}% ({chosen.size} members)")
            ax.plot(t, sim[best], color="C0", lw=1.5, label="best member")
            ax.plot(t, ds["observed"].values[at], "k.", ms=3, label="observed")
            gauge, variable = str(ds["series_gauge"].values[k]), str(ds["series_variable"].values[k])
            ax.set_ylabel(f"{variable} ({VARIABLES[variable][0]})")
            ax.set_title(f"{gauge}: NSE {float(ds['nse'].values[best, k]):.3f}", fontsize=9, loc="left")
            ax.legend(fontsize=7, loc="best")
        axes[-1, 0].set_xlabel("time (h)")
        fig.suptitle(f"{self.scenario.name}: " + ", ".join(f"{k} = {v:.4g}" for k, v in self.best.items()),
                     fontsize=10)
        fig.tight_layout()
        return fig

    def write(self, folder, name: Optional[str] = None) -> List[Path]:
        """Writes ``NAME.calibration.nc`` (the members), ``NAME.calibration.png``
        (the plot) and ``NAME.calibrated.toml`` (the calibrated scenario) into
        ``folder``; the paths written. The plot needs matplotlib; without it
        it is left out."""
        import importlib.util

        from ..ensemble.dataset import write_netcdf
        from ..outputs.writers import atomic_path, save_figure
        from .scenario_file import CannotWrite, scenario_toml

        folder = Path(folder)
        name = name or self.scenario.name
        folder.mkdir(parents=True, exist_ok=True)
        paths = [write_netcdf(self.members, folder / f"{name}.calibration.nc")]
        if importlib.util.find_spec("matplotlib") is not None and self.members.sizes["member"]:
            import matplotlib.pyplot as plt

            fig = self.plot()
            path = folder / f"{name}.calibration.png"
            save_figure(fig, path, dpi=110)
            plt.close(fig)
            paths.append(path)
        try:
            text = scenario_toml(self.scenario, self.best)
        except CannotWrite as e:
            self.notes.append(f"no calibrated scenario file: a scenario file cannot hold {e}")
            return paths
        path = folder / f"{name}.calibrated.toml"
        with atomic_path(path) as tmp:
            Path(tmp).write_text(text, encoding="utf-8")
        paths.append(path)
        return paths


def _best_members(ds, phase: Optional[str] = None) -> np.ndarray:
    """The members of the best BEST_FRACTION by objective (at least one),
    among those of ``phase`` alone when given."""
    objective = ds["objective"].values
    ok = np.isfinite(objective)
    if phase is not None:
        ok &= ds["phase"].values == phase
    ok = np.flatnonzero(ok)
    count = max(1, int(math.ceil(BEST_FRACTION * ok.size)))
    return ok[np.argsort(objective[ok], kind="stable")[:count]]


def identifiability(fits, best, jac, objective_values, best_values, residual_count) -> tuple:
    """(report per parameter, warnings). The standard error of each
    parameter comes from the Gauss-Newton curvature J^T J of the residuals
    at the best point (unit cube), scaled by the residual variance
    SSR / (m - d); the best 10% of the members give the spread."""
    d = len(fits)
    report, warnings = {}, []
    se = np.full(d, np.nan)
    if jac is not None and residual_count > d:
        jtj = jac.T @ jac
        eig = np.linalg.eigvalsh(jtj)
        if not eig[-1] > 0.0 or eig[0] <= 1e-12 * eig[-1]:
            warnings.append("the objective is flat along a combination of the parameters "
                            "(its curvature matrix is singular): they are not identified together")
        else:
            s2 = float(np.sum(best.residuals ** 2)) / (residual_count - d)
            cov = s2 * np.linalg.inv(jtj)
            se = np.sqrt(np.maximum(np.diag(cov), 0.0))
    for k, f in enumerate(fits):
        value = best.params[f.name]
        column = best_values[:, k]
        info = {"value": value, "standard_error": float(se[k] * f.scale(value)) if math.isfinite(se[k]) else math.nan,
                "best_low": float(np.min(column)), "best_high": float(np.max(column))}
        report[f.name] = info
        u = best.unit[k]
        if u <= _ON_BOUND or u >= 1.0 - _ON_BOUND:
            which = "lower" if u <= _ON_BOUND else "upper"
            warnings.append(f"{f.name} sits on its {which} bound ({value:.6g}): widen the bounds, or ask what "
                            f"in the model or the data pulls it there")
        elif math.isfinite(se[k]) and se[k] > _LOOSE:
            warnings.append(f"{f.name} is poorly identified: its standard error ({info['standard_error']:.3g}) "
                            f"is more than a quarter of its range")
    finite = objective_values[np.isfinite(objective_values)]
    if finite.size > 1 and np.ptp(finite) <= 1e-9 * (1.0 + abs(float(np.min(finite)))):
        warnings.append("the objective is flat: every member fits the observations equally well, "
                        "so the observations do not constrain these parameters")
    return report, warnings


def _texts(values) -> np.ndarray:
    return np.array([str(v) for v in values], dtype=object)


def build_result(scenario, series, weights, metric, fits, evaluator, jac, *, method, seed, max_runs,
                 notes) -> CalibrationResult:
    """The `CalibrationResult` of the evaluations so far."""
    import pandas as pd
    import xarray as xr

    evals = evaluator.evaluations
    m, s = len(evals), len(series)
    best = evaluator.best()
    index = evals.index(best)
    sizes = [x.times.size for x in series]
    total = sum(sizes)
    simulated = np.full((m, total), np.nan)
    table = {name: np.full((m, s), np.nan) for name in METRICS}
    for i, e in enumerate(evals):
        if e.simulated is None:
            continue
        simulated[i] = np.concatenate(e.simulated)
        for k, (x, sim) in enumerate(zip(series, e.simulated)):
            for name, value in fit_metrics(x.times, sim, x.values, x.variable).items():
                table[name][i, k] = value
    objective = np.array([e.objective for e in evals])
    data = {
        "objective": (("member",), np.where(np.isfinite(objective), objective, np.nan),
                      {**({"units": "1"} if metric != "rmse" else {"comment": "in the squared units of the series"}),
                       "long_name": f"the objective ({metric}), the weighted sum over the series; NaN for a "
                                    f"failed member"}),
        "phase": (("member",), _texts(e.phase for e in evals),
                  {"long_name": "the search stage that ran the member (sample, localK: least squares from "
                                "start K, curvature)"}),
        "status": (("member",), _texts(e.status for e in evals), {"long_name": "ok, or failed (see error)"}),
        "error": (("member",), _texts(e.error for e in evals), {"long_name": "why the member failed"}),
        "attempts": (("member",), np.array([e.attempts for e in evals], dtype=np.int32),
                     {"units": "1", "long_name": "times the member was sent to the cluster"}),
        "simulated": (("member", "obs"), simulated, {"long_name": "simulated value at the observation"}),
        "observed": (("obs",), np.concatenate([x.values for x in series]), {"long_name": "observed value"}),
        "obs_time": (("obs",), np.concatenate([x.times for x in series]),
                     {"units": cf.time_units(scenario.start), "long_name": "time of the observation"}),
        "obs_series": (("obs",), np.repeat(np.arange(s, dtype=np.int32), sizes),
                       {"units": "1", "long_name": "the series of the observation (index along series)"}),
        "series_gauge": (("series",), _texts(x.gauge for x in series), {"long_name": "gauge of the series"}),
        "series_variable": (("series",), _texts(x.variable for x in series),
                            {"long_name": "observed quantity (stage, depth, velocity, q, Q)"}),
        "weight": (("series",), np.asarray(weights, dtype=float),
                   {"units": "1", "long_name": "weight of the series in the objective"}),
    }
    for name, (units, long_name) in METRICS.items():
        attrs = {"long_name": long_name}
        if units is not None:
            attrs["units"] = units
        else:
            attrs["comment"] = "in the units of the series' quantity"
        data[name] = (("member", "series"), table[name], attrs)
    coords = {"member": ("member", np.arange(m, dtype=np.int32), {"long_name": "calibration member", "units": "1"})}
    for k, f in enumerate(fits):
        coords[variable_name(f.name)] = ("member", np.array([e.params[f.name] for e in evals]),
                                    {"parameter": f.name, "long_name": f"fitted parameter {f.name}",
                                     "lower_bound": f.lower, "upper_bound": f.upper,
                                     "scale": "log" if f.log else "linear"})
    ds = xr.Dataset(data, coords=coords)
    ds.attrs = {"Conventions": "CF-1.8", "title": f"openchannel calibration: {scenario.name}",
                "source": cf.source(), "history": cf.history(), "scenario": scenario.name,
                "parameters": ", ".join(f.name for f in fits), "metric": metric, "method": method,
                "seed": seed, "max_runs": max_runs, "best_member": index,
                "status": "interrupted" if any(n.startswith("interrupted") for n in notes) else "complete"}
    # the spread of the sample says how sharply the data pick the parameters;
    # the least-squares members all lie close to the optimum
    sampled = int(np.sum(ds["phase"].values == "sample"))
    chosen_rows = _best_members(ds, "sample" if sampled >= 10 else None)
    residual_count = best.residuals.size
    values = np.array([[e.params[f.name] for f in fits] for e in evals])
    report, warnings = identifiability(fits, best, jac, objective, values[chosen_rows], residual_count)
    for f in fits:
        c = ds.coords[variable_name(f.name)]
        c.attrs["best"] = best.params[f.name]
        c.attrs["standard_error"] = report[f.name]["standard_error"]
    frame = pd.DataFrame({name: table[name][index] for name in METRICS},
                         index=pd.MultiIndex.from_tuples([(x.gauge, x.variable) for x in series],
                                                         names=["gauge", "variable"]))
    calibrated = apply(scenario, best.params)
    return CalibrationResult(dict(best.params), float(best.objective), metric, frame, ds, report, warnings,
                             calibrated, list(notes))
