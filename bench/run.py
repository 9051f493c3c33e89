"""Benchmarks of the flux sweeps against their alternatives, measured in one run.

    python bench/run.py [--sizes 100 10000 1000000] [--json bench/results.json]
                        [--readme docs/guide.md] [--floor path/to/floor.so]

Times are the best of several repeats; the report gives ns per element and
ratios against the native sweep, since these machines are shared and noisy.
The NumPy and Numba versions are checked to give the module's results. The
element sweep, the face sweep (the capsule ``channel_domain_ext._faces``,
which the engine runs on chains: checked to give the module's results bit
for bit) and the two compute floors are timed interleaved, call by call, so
that their ratios come from the same spells of the machine.
"""

import argparse
import ctypes
import datetime
import json
import sys
import time
from pathlib import Path

import numpy as np

import channel_domain_ext

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from cases import wet_channel_with_dry_stretches  # noqa: E402
import numpy_sweep  # noqa: E402
from report import machine, replace_between  # noqa: E402

try:
    import numba_sweep  # noqa: E402
except ImportError:  # numba is in the bench extra
    numba_sweep = None

DOUBLE_P = ctypes.POINTER(ctypes.c_double)
INT32_P = ctypes.POINTER(ctypes.c_int32)
# Bytes the sweep must move per element: connectivity (2 x 2 x 4), areas (8),
# the five quantities the flux reads at two vertices (80; area is never
# read), three outputs (24).
BYTES_PER_ELEMENT = 16 + 8 + 80 + 24
# The face sweep reads no connectivity.
FACE_BYTES_PER_ELEMENT = 8 + 80 + 24
BEGIN, END = "<!-- performance:begin -->", "<!-- performance:end -->"


def best_time(fn, budget=1.0, min_repeats=10):
    """Best wall time of fn() over repeats filling about `budget` seconds."""
    fn()
    best, spent, count = float("inf"), 0.0, 0
    while count < min_repeats or spent < budget:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, count = min(best, elapsed), spent + elapsed, count + 1
        if count >= 10000:
            break
    return best


def best_times(fns, budget=2.0, min_repeats=10):
    """Best wall time of each of fns() over interleaved repeats (the order
    reversed every round) filling about `budget` seconds."""
    for fn in fns:
        fn()
    best, spent, count = [float("inf")] * len(fns), 0.0, 0
    while count < min_repeats or spent < budget:
        order = range(len(fns)) if count % 2 else reversed(range(len(fns)))
        for i in order:
            start = time.perf_counter()
            fns[i]()
            elapsed = time.perf_counter() - start
            best[i], spent = min(best[i], elapsed), spent + elapsed
        count += 1
        if count >= 10000:
            break
    return best


def face_entry():
    """The face sweep from its capsule."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    prototype = ctypes.PYFUNCTYPE(ctypes.c_double, *([ctypes.c_double] * 5 + [DOUBLE_P] * 13 + [ctypes.c_int32] * 2
                                                     + [DOUBLE_P, DOUBLE_P, ctypes.c_int32, DOUBLE_P,
                                                        ctypes.c_int32, ctypes.c_int32]))
    return prototype(get(channel_domain_ext._faces, b"channel_domain_ext._faces.v1"))


def sweep_entry(lib):
    f = lib._compute_fluxes_channel_ext
    f.restype = ctypes.c_double
    f.argtypes = ([ctypes.c_double] * 5 + [INT32_P, INT32_P] + [DOUBLE_P] * 16
                  + [ctypes.c_int32, DOUBLE_P])
    return f


def same(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(both_nan | (a.view(np.uint64) == b.view(np.uint64))))


# From this many elements on the copy that gives the memory floor is timed in
# the same interleaved rounds as the sweeps, so that both see the same
# traffic of the shared machine's other work.
INTERLEAVED_COPY = 1_000_000


def measure(n, lib, floor):
    domain, qs = wet_channel_with_dry_stretches(n)
    settings = (domain.CFL, 1.0e3, domain.epsilon, domain.g, domain.h0)
    vertex = [q.vertex_values for q in qs]
    boundary = [q.boundary_values for q in qs]
    row = {"n": n}

    method = channel_domain_ext.compute_fluxes_channel_ext
    row["method"] = best_time(lambda: method(1.0e3, domain, *qs))
    expected = (qs[0].explicit_update.copy(), qs[1].explicit_update.copy(),
                domain.max_speed_array.copy(), method(1.0e3, domain, *qs))

    out = [np.empty(n) for _ in range(3)]
    ptr = lambda a, t=DOUBLE_P: a.ctypes.data_as(t)  # noqa: E731
    args = (*settings, ptr(domain.neighbours, INT32_P), ptr(domain.neighbour_vertices, INT32_P),
            ptr(domain.normals), ptr(domain.areas), *map(ptr, vertex), *map(ptr, boundary),
            ptr(out[0]), ptr(out[1]), n, ptr(out[2]))
    entry = sweep_entry(lib)
    # the face sweep on the same chain (its end slots 0 and 1) into outputs of its own
    face_out = [np.empty(n) for _ in range(3)]
    face_args = (*settings, ptr(domain.areas), *map(ptr, vertex), *map(ptr, boundary), 0, 1,
                 ptr(face_out[0]), ptr(face_out[1]), n, ptr(face_out[2]), 0, n)
    faces = face_entry()
    dt = faces(*face_args)
    row["faces_equal"] = all(same(a, b) for a, b in zip((*face_out, dt), expected))
    timed = [lambda: entry(*args), lambda: faces(*face_args)]
    if floor is not None:
        timed += [lambda: floor[0](n), lambda: floor[1](n)]
    if n >= INTERLEAVED_COPY:
        src, dst = copy_arrays()
        timed.append(lambda: np.copyto(dst, src))
    best = best_times(timed)
    row["sweep"], row["faces"] = best[:2]
    if floor is not None:
        row["floor"], row["face_floor"] = best[2:4]
    if n >= INTERLEAVED_COPY:
        row["copy_bandwidth_bytes_per_s"] = 2 * src.nbytes / best[-1]

    def run_numpy():
        return numpy_sweep.sweep(*settings, domain.neighbours, domain.neighbour_vertices,
                                 domain.areas, vertex, boundary)
    row["numpy"] = best_time(run_numpy)
    result = run_numpy()
    row["numpy_equal"] = all(same(a, b) for a, b in zip(result, expected))

    if numba_sweep is not None:
        prepared = numba_sweep.prepare(domain.neighbours, domain.neighbour_vertices, vertex,
                                       boundary)
        nout = [np.empty(n) for _ in range(3)]
        run_numba = lambda: numba_sweep.sweep(settings[0], settings[1], settings[2],  # noqa
                                              settings[3], prepared, domain.areas, *nout)
        row["numba"] = best_time(run_numba)
        dt = run_numba()
        row["numba_equal"] = all(same(a, b) for a, b in zip((*nout, dt), expected))

    return row


def copy_arrays():
    src = np.ones(32 * 1024 * 1024 // 8 * 8)  # 256 MiB
    return src, np.empty_like(src)


def copy_bandwidth():
    src, dst = copy_arrays()
    t = best_time(lambda: np.copyto(dst, src), budget=1.0)
    return 2 * src.nbytes / t  # bytes read plus bytes written, per second


def load_floor(path):
    if path is None or not Path(path).exists():
        return None
    floors = []
    for name in ("divide_sqrt_floor", "face_divide_sqrt_floor"):
        f = getattr(ctypes.CDLL(str(path)), name)
        f.restype, f.argtypes = ctypes.c_double, [ctypes.c_int64]
        floors.append(f)
    return floors


def table(rows, bandwidth, overhead):
    lines = ["| N | module call | sweep | face sweep | NumPy | Numba | div/sqrt floor | face div/sqrt floor | "
             "memory floor | face memory floor |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    ratio_lines = ["| N | NumPy / sweep | Numba / sweep | sweep / div-sqrt floor | "
                   "sweep / memory floor | call / sweep |",
                   "|---:|---:|---:|---:|---:|---:|"]
    face_lines = ["| N | face sweep / sweep | face sweep / div-sqrt floor | face sweep / memory floor | "
                  "face sweep / its div-sqrt floor | face sweep / its memory floor | "
                  "face sweep / the larger of its floors |",
                  "|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        n = r["n"]
        per = {k: r[k] / n * 1e9 for k in ("method", "sweep", "faces", "numpy", "numba", "floor", "face_floor")
               if k in r}
        # the copy timed with this row's sweeps where there is one
        mem = BYTES_PER_ELEMENT / r.get("copy_bandwidth_bytes_per_s", bandwidth) * 1e9
        face_mem = FACE_BYTES_PER_ELEMENT / r.get("copy_bandwidth_bytes_per_s", bandwidth) * 1e9
        fmt = lambda k: f"{per[k]:.1f}" if k in per else "-"  # noqa: E731
        lines.append(f"| {n:.0e} | {fmt('method')} | {fmt('sweep')} | {fmt('faces')} | {fmt('numpy')} | "
                     f"{fmt('numba')} | {fmt('floor')} | {fmt('face_floor')} | {mem:.1f} | {face_mem:.1f} |")
        if "faces" in per and "floor" in per:
            own = per["face_floor"]
            face_lines.append(f"| {n:.0e} | {per['faces'] / per['sweep']:.2f} | {per['faces'] / per['floor']:.2f} | "
                              f"{per['faces'] / mem:.2f} | {per['faces'] / own:.2f} | "
                              f"{per['faces'] / face_mem:.2f} | {per['faces'] / max(own, face_mem):.2f} |")
        rat = lambda k: f"{per[k] / per['sweep']:.1f}x" if k in per else "-"  # noqa: E731
        inv = lambda k: f"{per['sweep'] / per[k]:.2f}" if k in per else "-"  # noqa: E731
        ratio_lines.append(f"| {n:.0e} | {rat('numpy')} | {rat('numba')} | {inv('floor')} | "
                           f"{per['sweep'] / mem:.2f} | {per['method'] / per['sweep']:.2f} |")
    ratios = "\n".join(ratio_lines)
    if len(face_lines) > 2:
        ratios += ("\n\nThe face sweep (the engine's on chains), timed interleaved with the element sweep and "
                   "the floors: against the element sweep's floors, and against its own (its divisions and "
                   "square roots, and its bytes per element, which leave out the connectivity).\n\n"
                   + "\n".join(face_lines))
    return "\n".join(lines), ratios, f"call overhead at N = 16: {overhead:.0f} ns"


def render_readme(path, ratios, overhead_line, meta):
    block = (f"Ratios measured in one run ({meta}); larger is slower than the "
             f"native sweep in the first two columns.\n\n{ratios}\n\n{overhead_line}.")
    return replace_between(path, BEGIN, END, block)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 10_000, 1_000_000])
    parser.add_argument("--json", default=str(HERE / "results.json"))
    parser.add_argument("--readme", default=None)
    parser.add_argument("--floor", default=None, help="shared library with divide_sqrt_floor")
    args = parser.parse_args(argv)

    lib = ctypes.PyDLL(channel_domain_ext.__file__)
    floor = load_floor(args.floor)
    rows = [measure(n, lib, floor) for n in args.sizes]
    domain, qs = wet_channel_with_dry_stretches(16)
    overhead = best_time(lambda: channel_domain_ext.compute_fluxes_channel_ext(
        1.0e3, domain, *qs)) * 1e9
    bandwidth = copy_bandwidth()

    absolute, ratios, overhead_line = table(rows, bandwidth, overhead)
    print("ns per element\n" + absolute + "\n\nratios\n" + ratios + "\n\n" + overhead_line)
    print(f"copy bandwidth {bandwidth / 1e9:.1f} GB/s; "
          f"{BYTES_PER_ELEMENT} bytes per element ({FACE_BYTES_PER_ELEMENT} for the face sweep)")
    for r in rows:
        for key in ("numpy_equal", "numba_equal", "faces_equal"):
            if key in r and not r[key]:
                print(f"MISMATCH: {key[:-6]} differs from the module at N = {r['n']}")

    meta = machine()
    Path(args.json).write_text(json.dumps({
        "date": datetime.date.today().isoformat(), "machine": meta,
        "copy_bandwidth_bytes_per_s": bandwidth, "bytes_per_element": BYTES_PER_ELEMENT,
        "face_bytes_per_element": FACE_BYTES_PER_ELEMENT,
        "call_overhead_ns_n16": overhead, "rows": rows}, indent=2) + "\n")
    print(f"wrote {args.json}")
    if args.readme and render_readme(args.readme, ratios, overhead_line, meta):
        print(f"updated the Performance section of {args.readme}")
    mismatches = [r for r in rows if False in (r.get("numpy_equal"), r.get("numba_equal"), r.get("faces_equal"))]
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
