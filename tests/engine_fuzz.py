"""Hostile input for the engine object: each call in a forked child.

The calls are those a real run makes. A small simulation runs once with its
engine wrapped, which records the engine's constructor arguments and every
method call with its arguments; a case replays one of them with one
argument made hostile (a NaN, a huge or negative integer, a string, None,
an array of another dtype, shape or layout, a read-only or strided array, a
tuple cut short or grown). It then runs a few steps on the engine, as the
framework would next.

Every case must end without killing the interpreter: a result, or an
exception. Three attacks must be refused (an exception), never answered:
a boundary kind that does not exist (``ghost``), a flux given as a bare
integer address, and a run after an array the engine holds was resized
(``ndarray.resize(..., refcheck=False)`` frees the old buffer).

Used by tests/test_engine_fuzz.py (a few hundred cases) and by `make fuzz`
(python tests/engine_fuzz.py --cases 5000).
"""

import argparse
import math
import resource
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from isolation import run_in_child  # noqa: E402

#: The attacks, by name: a hostile replay of a recorded call, or one of the
#: three that must be refused.
ATTACKS = ("argument", "constructor", "ghost_kind", "integer_flux", "resized")
MUST_REFUSE = ("ghost_kind", "integer_flux", "resized")

NUMBERS = (math.nan, math.inf, -math.inf, -1, 0, -0.0, 1e308, -1e308, 2**31, -(2**31) - 1, 2**63 - 1,
           -(2**63), 2**64, 99, True)
OTHERS = ("1.0", None, object(), b"\x00", [], ())
DTYPES = (np.float32, np.int64, np.int32, np.uint8, np.bool_, object, ">f8", np.complex128)


class Recorder:
    """An engine's stand-in that records every method call, then makes it."""

    def __init__(self, engine, calls):
        self._engine, self._calls = engine, calls

    def __getattr__(self, name):
        attr = getattr(self._engine, name)
        if not callable(attr):
            return attr

        def call(*args):
            self._calls.append((name, args))
            return attr(*args)
        return call


def recorded_run():
    """(engine class, constructor arguments, the simulation, its engine, the
    recorded calls) of a short run of a small channel with every kind of pass."""
    import openchannel as oc
    from openchannel import _engine, engine as binding

    made = []
    real = _engine.Engine

    def constructing(*args, **keywords):
        made.append(args)
        return real(*args, **keywords)

    binding._engine.Engine = constructing
    try:
        sim = oc.Simulation(oc.Mesh.uniform(10.0, 12), lambda x: 0.01 * x, stage=lambda x: np.where(x < 5, 1.0, 0.4),
                            upstream=oc.Discharge(q=0.2), downstream=oc.Stage(0.4), manning=0.02)
    finally:
        binding._engine.Engine = real
    calls = []
    engine = sim._engine
    sim._engine = Recorder(engine, calls)
    sim.run(0.5, outputs=[0.25, 0.5], gauges={"mid": 5.0})
    sim._engine = engine
    return real, made[-1], sim, engine, calls


def hostile(value, rng, depth=0):
    """``value`` made hostile: of another type, size or layout."""
    if isinstance(value, np.ndarray):
        pick = int(rng.integers(8))
        if pick == 0:
            return value.astype(DTYPES[int(rng.integers(len(DTYPES)))])
        if pick == 1:
            return value.reshape(-1)[:-1].copy() if value.size else np.zeros(3)
        if pick == 2:
            return np.repeat(value.reshape(-1), 2)[::2].reshape(value.shape) if value.size else value
        if pick == 3:
            copy = value.copy()
            copy.flags.writeable = False
            return copy
        if pick == 4:
            return value.reshape(-1) if value.ndim > 1 else value.reshape(1, -1)
        if pick == 5:
            return np.empty((0,) + value.shape[1:], value.dtype)
        if pick == 6:
            return value.tolist()
        return NUMBERS[int(rng.integers(len(NUMBERS)))]
    if isinstance(value, tuple) and value and depth < 3:
        pick = int(rng.integers(4))
        if pick == 0:
            return value[:-1]
        if pick == 1:
            return value + (NUMBERS[int(rng.integers(len(NUMBERS)))],)
        k = int(rng.integers(len(value)))
        return value[:k] + (hostile(value[k], rng, depth + 1),) + value[k + 1:]
    pool = NUMBERS + OTHERS
    return pool[int(rng.integers(len(pool)))]


def few_steps(sim, engine):
    """What the framework does next: a few steps on the engine."""
    records = np.empty((8, 9))
    return engine.run(sim.time, sim.time + 0.05, math.inf, sim.volume(), records, 0.5)


_RECORDED = []


def recorded():
    """The recorded run, made once in this process (a forked child inherits it)."""
    if not _RECORDED:
        _RECORDED.append(recorded_run())
    return _RECORDED[0]


def attack(name, seed):
    """One attack in this process (a child: it spoils the recorded run);
    returns what it ended in."""
    rng = np.random.default_rng(seed)
    resource.setrlimit(resource.RLIMIT_AS, (8 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    Engine, args, sim, engine, calls = recorded()
    if name == "argument":
        method, call_args = calls[int(rng.integers(len(calls)))]
        if call_args:
            k = int(rng.integers(len(call_args)))
            call_args = call_args[:k] + (hostile(call_args[k], rng),) + call_args[k + 1:]
        getattr(engine, method)(*call_args)
        few_steps(sim, engine)
        return f"{method}: answered"
    # the flux the engine is given: the one argument that is not a tuple
    flux = next(i for i, a in enumerate(args) if not isinstance(a, tuple))
    if name == "constructor":  # any argument but the flux (integer_flux attacks that)
        k = int(rng.choice([i for i in range(len(args)) if i != flux]))
        made = Engine(*(args[:k] + (hostile(args[k], rng),) + args[k + 1:]))
        few_steps(sim, made)
        return "constructed"
    if name == "ghost_kind":
        from openchannel import _engine, engine as binding

        # a reflective wall's ghost, answered, then the same with a kind that does not exist
        call = (False, binding.GIVEN, 1.0, binding.GIVEN, 1.0, (0.0, 1.0, 0.2, 0.2), 0, 0.0, 9.81)
        try:
            _engine.ghost(binding.REFLECTIVE, *call)
        except Exception as error:
            return f"the reflective wall's ghost itself failed ({type(error).__name__}: {error})"
        kind = (99, -1, 2**31 - 1, 7, 1000)[int(rng.integers(5))]
        return repr(_engine.ghost(kind, *call))
    if name == "integer_flux":
        made = Engine(*(args[:flux] + ((1, 2**12, 0xDEADBEEF)[int(rng.integers(3))],) + args[flux + 1:]))
        few_steps(sim, made)
        return "constructed"
    # resized: an array the engine holds gets a buffer of another size
    arrays = [a for a in args[0] if isinstance(a, np.ndarray) and a.size]
    victim = arrays[int(rng.integers(len(arrays)))]
    victim.resize((victim.size * int(rng.integers(2, 64)),) if victim.ndim == 1 else
                  (victim.shape[0] * 8,) + victim.shape[1:], refcheck=False)
    few_steps(sim, engine)
    return "ran on a resized array"


def check(name, seed):
    """Runs one attack in a child; AssertionError if it crashed the child, or
    answered an attack that must be refused."""
    recorded()  # in this process, once, before the fork

    def body():
        try:
            return ("answered", attack(name, seed))
        except Exception as error:  # a refusal
            return ("refused", f"{type(error).__name__}: {str(error)[:200]}")

    outcome, text = run_in_child(body)
    if name in MUST_REFUSE:
        assert outcome == "refused", f"{name} (seed {seed}) was answered: {text}"
    return outcome, text


def main(argv=None):
    parser = argparse.ArgumentParser(description="fuzz the engine object with hostile input")
    parser.add_argument("--cases", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=20261221)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    stats = {"cases": 0, "refused": 0, "crashes": 0, "failures": 0}
    for _ in range(args.cases):
        name, seed = ATTACKS[int(rng.integers(len(ATTACKS)))], int(rng.integers(2**31))
        stats["cases"] += 1
        try:
            outcome, _ = check(name, seed)
            stats["refused"] += outcome == "refused"
        except AssertionError as error:
            crash = "child died" in str(error)
            stats["crashes" if crash else "failures"] += 1
            print(f"{'crash' if crash else 'failure'}: {name} seed={seed}: {str(error)[:300]}")
    print(", ".join(f"{k}: {v}" for k, v in stats.items()))
    return 0 if stats["crashes"] == stats["failures"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
