"""Modules that moved into subpackages, still importable under their old names.

``import openchannel.simulation`` (and ``from openchannel import simulation``)
gives the module ``openchannel.model.simulation`` itself, with a
DeprecationWarning that names the new place.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.util
import sys
import warnings

#: Old module name -> where the module lives now.
MOVED = {
    "openchannel.mesh": "openchannel.model.mesh",
    "openchannel.quantities": "openchannel.model.quantities",
    "openchannel.boundaries": "openchannel.model.boundaries",
    "openchannel.sources": "openchannel.model.sources",
    "openchannel.stepping": "openchannel.model.stepping",
    "openchannel.simulation": "openchannel.model.simulation",
    "openchannel.scenario": "openchannel.scenarios.scenario",
    "openchannel.builtin": "openchannel.scenarios.builtin",
    "openchannel.runner": "openchannel.scenarios.runner",
    "openchannel.cf": "openchannel.outputs.cf",
    "openchannel.output": "openchannel.outputs.writers",
}


class _Moved(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self):
        self._own = {}  # each moved module's own import record, by its new name

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in MOVED:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, found):
        new = MOVED[found.name]
        warnings.warn(f"{found.name} has moved to {new}; import it from there", DeprecationWarning,
                      stacklevel=2)
        module = importlib.import_module(new)
        self._own[module.__name__] = module.__spec__
        return module

    def exec_module(self, module):
        # The import machinery gave the module the old name's import record; it keeps its own.
        module.__spec__ = self._own[module.__name__]


def install() -> None:
    """Let the old module names be imported (once per interpreter)."""
    if not any(isinstance(f, _Moved) for f in sys.meta_path):
        sys.meta_path.append(_Moved())
