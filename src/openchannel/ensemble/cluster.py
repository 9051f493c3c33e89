"""Running the members of an ensemble on a Dask cluster.

Every member is one task whose arguments are plain data (the scenario, the
member's parameters, its time allowance), so that the scheduler can run it
again anywhere; nothing lives only in a worker's memory. Each member's
outcome is fetched the moment it completes and the task released, so that
a result, once finished, is kept here whatever happens to the workers
afterwards.

A member whose task is lost (its worker died while it ran or held it, or the
task was cancelled) is sent again, up to ``retries`` times, and then fails
with the reason. On the local cluster started here the scheduler does not
re-run lost tasks on its own: every new try is one counted here. A member
that runs longer than ``member_timeout`` seconds stops itself (see
`run_member`), which frees its worker; so do the members still running when
the client gives up on the ensemble (Ctrl-C), told by `stop` on every
worker. A client that has lost its scheduler for good ends the ensemble
with the members that had finished.
"""

from __future__ import annotations

import collections
import contextlib
import logging
import math
import sys
import time
import uuid
from numbers import Real
from typing import Iterable, List, Mapping, Optional, Union

from ..scenarios.scenario import Scenario
from .member import failed, run_member, stop
from .parameters import Member, check

__all__ = ["ClusterError", "EnsembleInterrupted", "RETRIES", "local_cluster", "run_ensemble",
           "run_members"]

#: Times a member whose task was lost is sent to the cluster again.
RETRIES = 2


class ClusterError(RuntimeError):
    """No Dask cluster to run on: the scheduler cannot be reached, or a local
    cluster cannot be started."""


class EnsembleInterrupted(KeyboardInterrupt):
    """The ensemble was interrupted (Ctrl-C) before every member finished.

    ``outcomes`` has one entry per member, None for those that had not
    finished; ``dataset`` (set by `run_ensemble`) is the Dataset of the
    finished members, or None when there were none."""

    def __init__(self, outcomes: List[Optional[dict]]):
        super().__init__()
        self.outcomes = outcomes
        self.dataset = None


def local_cluster(workers: Optional[int] = None):
    """A LocalCluster of ``workers`` single-threaded worker processes (default:
    one per CPU), whose scheduler leaves a task lost with its worker for the
    client to send again, and whose workers' logs stay quiet: every member's
    error comes back through its task, and closing logs harmless heartbeat
    races."""
    import dask
    import distributed

    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                        dashboard_address=":0", silence_logs=logging.CRITICAL)


def _leave_interrupts_to_the_client(client) -> None:
    """The local cluster's worker processes ignore SIGINT: a terminal's
    Ctrl-C reaches every process of the group, and this one, which stops
    the members and closes the cluster, is the one to handle it."""
    import signal

    from distributed.diagnostics.plugin import WorkerPlugin

    class IgnoreInterrupts(WorkerPlugin):
        def setup(self, worker):
            with contextlib.suppress(ValueError):  # only the main thread may
                signal.signal(signal.SIGINT, signal.SIG_IGN)

    client.register_plugin(IgnoreInterrupts(), name="openchannel-ignore-interrupts")


def _connect(stack: contextlib.ExitStack, client, workers: Optional[int]):
    import distributed

    if client is None:
        try:
            cluster = stack.enter_context(local_cluster(workers))
        except (OSError, RuntimeError) as e:
            raise ClusterError(f"cannot start a local Dask cluster: {e}") from e
        client = stack.enter_context(distributed.Client(cluster))
        _leave_interrupts_to_the_client(client)
        return client
    if isinstance(client, str):
        try:
            return stack.enter_context(distributed.Client(client))
        except (OSError, ValueError) as e:
            raise ClusterError(f"cannot connect to the Dask scheduler at {client}: {e}") from e
    return client


def run_members(scenario: Scenario, members: List[Member], client=None, *,
                workers: Optional[int] = None, member_timeout: Optional[float] = None,
                retries: int = RETRIES, progress: bool = False,
                options: Optional[Mapping] = None) -> List[dict]:
    """The outcome of every member (see `run_member`, which takes the
    keywords ``options``), each with the number of ``attempts`` it took, in
    the members' order. Ctrl-C raises EnsembleInterrupted with the outcomes
    of the members that had finished."""
    outcomes: List[Optional[dict]] = [None] * len(members)
    try:
        with contextlib.ExitStack() as stack:
            client = _connect(stack, client, workers)
            _collect(client, scenario, members, outcomes, member_timeout, retries, progress, dict(options or {}))
    except KeyboardInterrupt:
        # Also when it comes while the cluster closes: what finished is kept.
        raise EnsembleInterrupted(outcomes) from None
    return outcomes


# How often the members' tasks are looked at while none has completed.
_POLL = 0.05

#: Members on the cluster at once, at least: a few per worker thread keep
#: every worker busy, and the scheduler never holds a million tasks.
WINDOW = 64


def _window(client) -> int:
    try:
        threads = sum(client.nthreads().values())
    except Exception:  # a scheduler that does not answer: the least
        threads = 0
    return max(WINDOW, 4 * threads)


def _collect(client, scenario, members, outcomes, timeout, retries, progress, options) -> None:
    """Fills ``outcomes`` as the members complete, in whatever order."""
    tag = f"openchannel-{uuid.uuid4().hex[:8]}"
    attempts = [0] * len(members)
    pending = {}  # key: (member, future)

    def submit(i):
        future = client.submit(run_member, scenario, members[i], timeout, tag, pure=False,
                               key=f"{tag}-member-{i}-{attempts[i] + 1}", **options)
        attempts[i] += 1
        pending[future.key] = (i, future)

    def done(i, outcome):
        outcomes[i] = {**outcome, "attempts": attempts[i]}
        if bar is not None:
            bar.update(1)

    waiting = collections.deque(range(len(members)))  # not sent yet
    window = _window(client)

    def refill():
        while waiting and len(pending) < window:
            i = waiting.popleft()
            try:
                submit(i)
            except Exception as e:  # the client is closed: the cluster is gone
                done(i, failed(f"not finished: it cannot be sent to the cluster ({type(e).__name__}: {e})"))

    bar = _bar(len(members), scenario.name, progress)
    try:
        refill()
        while pending:
            completed = [key for key, (_, future) in pending.items() if future.done()]
            if not completed:
                # A client that gave up reconnecting leaves its tasks pending.
                if client.status in ("closing", "closed"):
                    for i in [i for i, _ in pending.values()] + list(waiting):
                        done(i, failed("not finished: the connection to the cluster was lost"))
                    pending.clear()
                    waiting.clear()
                time.sleep(_POLL)
                continue
            for key in completed:
                i, future = pending.pop(key)
                outcome, lost = _outcome(future)
                future.release()
                if lost is None:
                    done(i, outcome)
                elif attempts[i] > retries:
                    done(i, failed(f"not finished after {attempts[i]} attempt(s): {lost}"))
                else:
                    try:
                        submit(i)
                    except Exception as e:  # the client is closed: the cluster is gone
                        done(i, failed(f"not finished: {lost}, and it cannot be sent again "
                                       f"({type(e).__name__}: {e})"))
            refill()
    except BaseException:
        # Given up: the members still running stop at their next step.
        with contextlib.suppress(Exception):
            client.cancel([f for _, f in pending.values()])
            client.run(stop, tag, on_error="ignore")
        raise
    finally:
        if bar is not None:
            bar.close()


def _outcome(future):
    """(outcome, None) for a member that completed, whether it succeeded or
    failed; (None, why) for one whose task was lost."""
    from distributed.scheduler import KilledWorker

    status = future.status
    if status == "finished":
        try:
            return future.result(), None
        except Exception as e:
            return None, f"its result was lost ({type(e).__name__}: {e})"
    if status == "error":
        e = future.exception()
        if isinstance(e, KilledWorker):
            return None, "its worker died"
        return failed(f"{type(e).__name__}: {e}"), None
    return None, f"its task was {status} on the cluster"


def _bar(total: int, name: str, enabled: bool):
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc=name, unit="member", file=sys.stderr)


def _seconds(value) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, Real) or not (0 < value < math.inf):
        raise ValueError(f"member_timeout must be a positive number of seconds, got {value!r}")
    return float(value)


def run_ensemble(scenario: Union[Scenario, str], members: Iterable[Mapping], client=None, *,
                 workers: Optional[int] = None, member_timeout: Optional[float] = None,
                 retries: int = RETRIES, progress: bool = False):
    """Run every member of an ensemble on a Dask cluster; an xarray Dataset.

    ``scenario`` is a `Scenario`, a built-in scenario name or a scenario
    file. ``members`` is a list of parameter overrides (mappings of names in
    ``PARAMETERS`` to values), e.g. from `product`. ``client`` is a
    ``distributed.Client`` or a scheduler address; by default a LocalCluster
    of ``workers`` single-threaded worker processes (default: one per CPU)
    is started on this machine and closed at the end. A member that runs
    longer than ``member_timeout`` seconds is stopped and fails; one whose
    worker is lost is sent again up to ``retries`` times, then fails.
    ``progress`` shows a bar over members (needs tqdm).

    The Dataset has dimensions ``member`` and ``x`` (element centroids):
    the per-element variables in ``VARIABLES``, the per-member diagnostics
    in ``MEMBER_VARIABLES``, ``attempts``, ``status`` ("ok" or "failed") and
    ``error``, and one coordinate along ``member`` for each varied parameter
    (NaN or "" where a member leaves it at the scenario's value). Failed
    members have NaN results. The attributes ``succeeded`` and ``failed``
    count them.

    Ctrl-C raises EnsembleInterrupted, whose ``dataset`` holds the members
    that had finished.
    """
    from .dataset import assemble

    if isinstance(scenario, str):
        from ..scenarios.builtin import resolve
        from ..scenarios.network import resolve_network

        scenario = resolve_network(scenario) or resolve(scenario)
    members = check(scenario, members)
    timeout = _seconds(member_timeout)
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a whole number >= 0, got {retries!r}")
    try:
        outcomes = run_members(scenario, members, client, workers=workers, member_timeout=timeout,
                               retries=retries, progress=progress)
    except EnsembleInterrupted as e:
        if any(o is not None for o in e.outcomes):
            e.dataset = assemble(scenario, members, e.outcomes)
        raise
    return assemble(scenario, members, outcomes)
