"""Calibration: fit parameters of a scenario to observed series at its gauges.

    import openchannel as oc

    result = oc.calibrate("flood-wave", observed="observed.csv",
                          fit={"manning": (0.02, 0.06)}, metric="nse", max_runs=40, seed=0)
    result.best            # {"manning": 0.0350...}
    result.metrics         # NSE, KGE, RMSE, peak and volume errors per gauge
    result.members         # every evaluated member, an xarray Dataset over member
    result.write("out/calibration")   # members NetCDF, plot, calibrated scenario

Each candidate parameter set is an ensemble member: it runs on the same Dask
cluster as ensembles (one member a task, sent again if its worker dies),
records the scenario's gauges and returns only the model's values at the
observation times. A Latin hypercube sample (``method="global"``) or the
centre of the bounds (``"local"``) starts a bounded least-squares search
(scipy.optimize) on the objective's residuals. The modules: `observed` (the
observed files), `metrics` (goodness of fit and the objective), `search`
(parameters, evaluation, searches), `result` (the result, its Dataset,
plot and identifiability report) and `scenario_file` (the calibrated
scenario as a file).
"""

from .metrics import METRICS, OBJECTIVES, fit_metrics, kge, nse, rmse
from .observed import ObservedError, Series, read_observed
from .result import CalibrationResult
from .run import METHODS, CalibrationInterrupted, calibrate
from .search import Fit, parse_fit

__all__ = ["CalibrationInterrupted", "CalibrationResult", "Fit", "METHODS", "METRICS", "OBJECTIVES",
           "ObservedError", "Series", "calibrate", "fit_metrics", "kge", "nse", "parse_fit", "read_observed", "rmse"]
