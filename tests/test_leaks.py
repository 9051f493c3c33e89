"""Many calls, successful and failing mixed, leak neither references nor
memory. `make fuzz` runs the full count."""

import contextlib
import gc
import os
import sys
import warnings

import numpy as np

import channel_domain_ext
from channel_case import chain, raising

CALLS = int(os.environ.get("LEAK_CALLS", "4000"))
compute = channel_domain_ext.compute_fluxes_channel_ext


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def quiet_stdout():
    """The access routines' failure lines go to the C-level stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def test_many_calls_leak_no_references_and_no_memory():
    rng = np.random.default_rng(21)
    domain, qs = chain(64, rng)
    missing_setting, _ = chain(64, rng)
    del missing_setting.g
    missing_array, _ = chain(64, rng)
    del missing_array.areas
    float_links, _ = chain(64, rng)
    float_links.neighbours = float_links.neighbours.astype(np.float64)
    bad_setting, _ = chain(64, rng)
    bad_setting.CFL = "0.9"
    out_of_range, _ = chain(64, rng)
    out_of_range.neighbours[3, 1] = 64
    for d in (missing_setting, missing_array, float_links, bad_setting, out_of_range):
        d.max_speed_array = domain.max_speed_array
    converted, _ = chain(64, rng)
    converted.neighbours = converted.neighbours.astype(np.int64)
    converted.max_speed_array = domain.max_speed_array
    lossy, _ = chain(64, rng)
    lossy.areas = lossy.areas.astype(np.int64)
    lossy.areas[5] = 2**53 + 1
    across, _ = chain(64, rng)
    across.neighbours = np.ascontiguousarray(across.neighbours.T)  # (2, N)
    # A new exception per read: re-raising one instance would grow its traceback.
    raising_g = raising(domain, "g", ValueError)
    raising_areas = raising(domain, "areas", LookupError)
    for d in (lossy, across):
        d.max_speed_array = domain.max_speed_array

    calls = [
        (1.0, domain, *qs), (1.0, missing_setting, *qs), (1.0, missing_array, *qs),
        (1.0, float_links, *qs), (1.0, bad_setting, *qs), (1.0, out_of_range, *qs),
        (1.0, converted, *qs), ("x", domain, *qs), (1.0, domain, *qs[:5]),
        (1.0, lossy, *qs), (1.0, across, *qs), (1.0, raising_g, *qs), (1.0, raising_areas, *qs),
    ]
    watched = [domain, missing_setting, missing_array, float_links, bad_setting, out_of_range,
               converted, lossy, across, raising_g, raising_areas, *qs]
    for o in watched[:]:
        watched.extend(vars(o).values())

    def run(count):
        for i in range(count):
            try:
                compute(*calls[i % len(calls)])
            except RuntimeError:
                pass

    with quiet_stdout(), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        run(len(calls) * 50)
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        memory = resident_bytes()
        run(CALLS)
        gc.collect()
        grown = resident_bytes() - memory
        after = [sys.getrefcount(o) for o in watched]
    assert after == counts
    assert grown < 1 << 20, f"resident memory grew by {grown} bytes over {CALLS} calls"
