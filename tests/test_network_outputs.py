"""A network run's files are one set, as a channel's: the output folder is
checked before anything runs, the NetCDF file, the CSV and the figure are
renamed together, a kill at any moment leaves the old set or the new one, and a
failed write says why."""

import os
import random
import resource
import signal
import subprocess
import sys
import textwrap
import time

import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("matplotlib")

from openchannel.outputs import writers  # noqa: E402

RUN = [sys.executable, "-m", "openchannel", "run", "confluence"]


@pytest.mark.parametrize("out, words", [
    ("{file}", "exists and is not a folder"),
    ("/proc/openchannel-out", "cannot write into /proc/openchannel-out"),
])
def test_an_output_folder_that_cannot_be_written_is_refused_before_the_network_runs(tmp_path, out, words):
    (tmp_path / "file").write_text("a file")
    out = out.replace("{file}", str(tmp_path / "file"))
    # an end that the run would not reach for hours: only the check answers in
    # time (the timeout stops a run that was started)
    done = subprocess.run([*RUN, "--end", "1e9", "--limit", "gauge-samples=1e9", "--out", out], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and words in done.stderr and "Traceback" not in done.stderr
    assert (tmp_path / "file").read_text() == "a file"


# A child that runs the command and kills itself with SIGKILL at a given
# moment of writing its set: inside a writer, or after some of the renames.
KILLER = textwrap.dedent("""
    import os, signal, sys
    from openchannel.cli import main
    from openchannel.outputs import network, writers
    where = sys.argv.pop(1)
    def die():
        os.kill(os.getpid(), signal.SIGKILL)
    if where in network.NETWORK_WRITERS:
        write = network.NETWORK_WRITERS[where]
        def half_written(run, path, write=write):
            with open(path, "wb") as f:
                f.write(b"half")
            die()
        network.NETWORK_WRITERS[where] = half_written
    elif where.startswith("rename-"):  # the set's renames, to the files' own names
        renames, replace = [int(where[7:])], os.replace
        def counted(a, b):
            if not os.path.basename(b).startswith("."):
                if not renames[0]:
                    die()
                renames[0] -= 1
            replace(a, b)
        os.replace = counted
    sys.exit(main(sys.argv[1:]))
""")


SET = ("csv", "nc", "png")


def which_set(folder, old, new):
    """'old' or 'new' when the folder holds exactly that set (the NetCDF file
    by its last time, the CSV and the figure by their bytes), else what it
    holds."""
    names = sorted(p.name for p in folder.iterdir())
    if names != [f"confluence.{s}" for s in SET]:
        return names
    with xr.open_dataset(folder / "confluence.nc", decode_times=False) as ds:
        found = [{old["end"]: "old", new["end"]: "new"}.get(float(ds["time"].values[-1]))]
    for suffix in ("csv", "png"):
        found.append({old[suffix]: "old", new[suffix]: "new"}.get((folder / f"confluence.{suffix}").read_bytes()))
    return found[0] if len(set(found)) == 1 else tuple(found)


def old_set(folder, sets):
    for suffix in SET:
        (folder / f"confluence.{suffix}").write_bytes(sets["old"][suffix])


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The old set (end 600 s) and a complete new one (end 900 s)."""
    out = {}
    for name, end in (("old", 600.0), ("new", 900.0)):
        folder = tmp_path_factory.mktemp(name)
        done = subprocess.run([*RUN, "--end", f"{end:g}", "--out", str(folder), "-q"], capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        out[name] = {"end": end, **{suffix: (folder / f"confluence.{suffix}").read_bytes() for suffix in SET}}
    return out


KILLS = ["netcdf", "csv", "png", "rename-0", "rename-2", "random", "random", "random"]


@pytest.mark.parametrize("where", KILLS)
def test_a_kill_at_any_moment_of_a_network_run_leaves_the_old_set_or_the_new(tmp_path, sets, where):
    folder = tmp_path / "out"
    folder.mkdir()
    old_set(folder, sets)
    args = ["--end", "900", "--out", str(folder), "-q"]
    if where == "random":  # from outside, at a moment of the run or of its writing
        child = subprocess.Popen([*RUN, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0.5, 4.0))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    else:
        done = subprocess.run([sys.executable, "-c", KILLER, where, "run", "confluence", *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == -signal.SIGKILL, done.stderr
    writers.clean_stale(folder)  # what the next run into the folder does first
    found = which_set(folder, sets["old"], sets["new"])
    assert found in ("old", "new"), found
    if where in ("netcdf", "csv", "png"):
        assert found == "old"
    elif where.startswith("rename-"):
        assert found == "new"  # once the journal is written, it finishes the renames


@pytest.mark.parametrize("file_size, words", [(60_000, "File too large")])
def test_a_failed_network_write_says_why_and_changes_no_file(tmp_path, sets, file_size, words):
    folder = tmp_path / "out"
    folder.mkdir()
    old_set(folder, sets)

    def limit():  # writes past file_size fail with EFBIG, as writes to a full disk with ENOSPC
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    done = subprocess.run([*RUN, "--end", "900", "--out", str(folder), "-q"], capture_output=True, text=True,
                          preexec_fn=limit, timeout=300)
    assert done.returncode == 1, done.stderr
    assert done.stderr.count("\n") == 1 and words in done.stderr and "no file was changed" in done.stderr
    assert "Permission denied" not in done.stderr and "Traceback" not in done.stderr
    assert which_set(folder, sets["old"], sets["new"]) == "old"


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts a small file system: needs root")
def test_a_full_disk_says_so(tmp_path, sets):
    folder = tmp_path / "disk"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(folder)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (folder / "confluence.nc").write_bytes(sets["old"]["nc"])
        done = subprocess.run([*RUN, "--end", "900", "--out", str(folder), "-q"], capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 1, done.stderr
        assert "No space left on device" in done.stderr and "Permission denied" not in done.stderr
        assert sorted(p.name for p in folder.iterdir()) == ["confluence.nc"]
        assert (folder / "confluence.nc").read_bytes() == sets["old"]["nc"]
    finally:
        subprocess.run(["umount", str(folder)], capture_output=True)
