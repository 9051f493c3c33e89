"""openchannel: one-dimensional open-channel flow over the ``channel_domain_ext`` flux module.

The flow is that of a rectangular channel whose width may vary along it
(shallow-water equations for the wetted area A = b h and the discharge
Q = b q, with bed slope and friction); see ``Simulation``.

    import openchannel as oc
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 200), bed=0.0,
                        depth=lambda x: np.where(x < 5, 0.005, 0.001))
    result = sim.run(until=6.0, outputs=[2.0, 4.0, 6.0])
"""

from . import _moved
from ._version import __version__
from .model.boundaries import (
    BOUNDARY_TYPES,
    Boundary,
    CriticalDepth,
    Discharge,
    NormalDepth,
    Rating,
    Reflective,
    Stage,
    TimeSeries,
    Transmissive,
    make_boundary,
)
from .model.lateral import PointInflow, ReachInflow
from .model.mesh import DOWNSTREAM, UPSTREAM, Mesh
from .model.sections import CrossSection, SectionSeries, Trapezoid
from .model.quantities import QUANTITY_NAMES, Domain, Quantity
from .engine import LIMITERS
from .model.simulation import (
    DEFAULT_MAX_STEPS,
    STEP_VARIABLES,
    VARIABLES,
    Diagnostics,
    Result,
    RunSummary,
    Simulation,
    SimulationError,
    StepLimitError,
)
from .model.stepping import SCHEMES, StepInfo
from .model.gauges import GaugeTable

__all__ = [
    "Mesh",
    "UPSTREAM",
    "DOWNSTREAM",
    "Domain",
    "Quantity",
    "QUANTITY_NAMES",
    "Simulation",
    "Result",
    "Diagnostics",
    "RunSummary",
    "StepLimitError",
    "DEFAULT_MAX_STEPS",
    "StepInfo",
    "SimulationError",
    "VARIABLES",
    "STEP_VARIABLES",
    "GaugeTable",
    "Boundary",
    "Reflective",
    "Transmissive",
    "Stage",
    "Discharge",
    "TimeSeries",
    "Rating",
    "NormalDepth",
    "CriticalDepth",
    "PointInflow",
    "ReachInflow",
    "Trapezoid",
    "CrossSection",
    "SectionSeries",
    "BOUNDARY_TYPES",
    "make_boundary",
    "LIMITERS",
    "SCHEMES",
    "run_ensemble",
    "calibrate",
    "__version__",
]

_moved.install()


def __getattr__(name):
    # Imported on first use: ensembles need Dask, the rest does not.
    if name == "run_ensemble":
        from .ensemble import run_ensemble

        return run_ensemble
    if name == "calibrate":  # needs Dask and SciPy too
        from .calibration import calibrate

        return calibrate
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
