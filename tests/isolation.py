"""Run a test body in a forked child, so that a crash fails one test instead
of killing the whole run."""

import os
import pickle
import signal
import traceback


def run_in_child(body):
    """Calls body() in a forked child and returns its result (which must be
    picklable). Raises AssertionError when the child dies from a signal, and
    re-raises a description of any exception the body raised."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(read_end)
        try:
            payload = ("ok", body())
        except BaseException as error:  # report everything to the parent
            payload = ("error", f"{type(error).__name__}: {error}\n{traceback.format_exc()}")
        with os.fdopen(write_end, "wb") as pipe:
            pickle.dump(payload, pipe)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        raise AssertionError(f"child died from {signal.Signals(os.WTERMSIG(status)).name}")
    kind, value = pickle.loads(data)
    if kind == "error":
        raise AssertionError(f"child raised {value}")
    return value
