"""Ensembles: one scenario run many times with different parameters, on Dask.

    import openchannel as oc
    from openchannel.ensemble import product

    ds = oc.run_ensemble("flood-wave", product(manning=[0.02, 0.03, 0.04],
                                               **{"upstream.scale": [1.0, 1.5]}))
    ds.peak_stage.max("member")

Each member is the scenario with some parameters overridden (see
``PARAMETERS``); it runs alone on a Dask worker exactly as ``openchannel
run`` would run it in one process, so its results are the same bit for bit.
The members' peaks, final states and diagnostics come back as one xarray
Dataset with a ``member`` dimension and the parameters as coordinates.

A member that cannot run (a parameter out of range), that stops (a NaN or a
negative depth), that runs longer than its time allowance, or whose worker
is lost on every try is kept in the Dataset with ``status`` "failed", its
``error`` and NaN results; the others are not affected. A parameter name
that is unknown, or that does not apply to the scenario, stops the whole
ensemble before anything runs.

The modules: `parameters` (what members may set), `member` (one member's
run on a worker), `cluster` (the members on a Dask cluster) and `dataset`
(their outcomes as one Dataset and its file). Dask (``pip install
'openchannel[ensemble]'``) is imported only when an ensemble runs; the rest
of openchannel does not need it.
"""

from .cluster import RETRIES, ClusterError, EnsembleInterrupted, local_cluster, run_ensemble
from .dataset import MEMBER_VARIABLES, VARIABLES, failures, summary, variable_name, write_netcdf
from .member import DIAGNOSTICS, run_member
from .parameters import PARAMETERS, Parameter, apply, check, parse_vary, product, size

__all__ = ["ClusterError", "DIAGNOSTICS", "EnsembleInterrupted", "MEMBER_VARIABLES", "PARAMETERS",
           "Parameter", "RETRIES", "VARIABLES", "apply", "check", "failures", "local_cluster",
           "parse_vary", "product", "size", "run_ensemble", "run_member", "summary", "variable_name",
           "write_netcdf"]
