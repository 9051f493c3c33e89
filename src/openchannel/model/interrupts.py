"""Ctrl-C and SIGTERM during a run, held until the state is whole.

A signal that arrives while a step (or a batch of native steps) is under way
would otherwise raise in the middle of its bookkeeping: the engine's arrays
already at the new time, the run's clock and records not yet. `HeldSignals`
installs, for the length of a run and in the main thread only, a handler for
SIGINT and SIGTERM that notes the signal; the run delivers it at the next
point where the state, its time and its records agree (``deliver``), by
calling the handler that was installed before (Python's KeyboardInterrupt,
or the command line's own). A second signal while one is held is delivered
at once, wherever the run is, so a run that no longer comes back can still
be stopped; ``whole`` then says whether the state may be kept.
"""

from __future__ import annotations

import signal
import threading

__all__ = ["HeldSignals"]


class HeldSignals:
    """Context manager: see the module."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self) -> None:
        self.pending = None
        self.saved: dict = {}
        #: Whether the state, the run's time and its records agree now.
        self.whole = True

    def __enter__(self) -> "HeldSignals":
        if threading.current_thread() is threading.main_thread():
            for sig in self.SIGNALS:
                handler = signal.getsignal(sig)
                if callable(handler):
                    self.saved[sig] = handler
                    signal.signal(sig, self._hold)
        return self

    def _hold(self, signum, frame) -> None:
        if self.pending is not None:  # the second: at once
            self.pending = None
            self.saved[signum](signum, frame)
            return
        self.pending = (signum, frame)

    def deliver(self) -> None:
        """Raise what a held signal's own handler raises (the state is whole)."""
        if self.pending is not None:
            (signum, frame), self.pending = self.pending, None
            self.saved[signum](signum, frame)

    def __exit__(self, *exc) -> None:
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)
        self.saved = {}
        if exc[0] is None:
            self.deliver()  # one that came in the run's last moments
        self.pending = None
