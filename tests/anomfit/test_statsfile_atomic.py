"""The statistics file is all or nothing: a write that fails part-way, or a train process killed at
any moment, leaves no statistics file or a complete one that loads."""

import builtins
import os
import pickle
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from korvane import anomfit

FOLDER = "model_pkl_efficientnet-b0"


@pytest.fixture
def host_argv(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["host.py"])


@pytest.fixture
def stats_dir(tmp_path):
    folder = tmp_path / "out" / FOLDER
    folder.mkdir(parents=True)
    (folder / "train_rfid.pkl").write_bytes(b"old statistics")
    return folder


def assert_complete(path, positions=64, channels=176):
    with open(path, "rb") as f:
        mean, inv = pickle.load(f)
    assert mean.shape == (positions, channels) and inv.shape == (positions, channels, channels)
    assert np.isfinite(mean).all() and np.isfinite(inv).all()


class FailingFile:
    """A binary file that takes `budget` bytes and then fails as a full disk does."""

    def __init__(self, real, budget, fail_on="write"):
        self.real, self.budget, self.fail_on = real, budget, fail_on

    def write(self, data):
        data = memoryview(data).cast("B")  # pickle hands large arrays over as PickleBuffer
        if self.fail_on in ("write", "both") and len(data) > self.budget:
            self.real.write(bytes(data[: self.budget]))
            self.budget = 0
            raise OSError(28, "No space left on device")
        self.budget -= len(data)
        return self.real.write(data)

    def close(self):
        self.real.close()
        if self.fail_on == "close":
            raise OSError(28, "No space left on device")
        if self.fail_on == "both":
            raise OSError(5, "close failed")

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("budget, fail_on", [(0, "write"), (1000, "write"), (10**5, "write"), (10**9, "close")])
def test_a_write_failing_part_way_leaves_no_file(rfid_root, stats_dir, torch_home, host_argv, monkeypatch, capsys,
                                                 budget, fail_on):
    real_open = builtins.open

    def open_failing(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        return FailingFile(f, budget, fail_on) if str(file).startswith(str(stats_dir)) and "w" in mode else f

    monkeypatch.setattr(builtins, "open", open_failing)
    with pytest.raises(OSError, match="No space left"):
        anomfit.train(str(rfid_root), str(stats_dir.parent), batch_size=5, resize=32, arch="b0")
    assert os.listdir(stats_dir) == []


def test_a_failing_close_keeps_the_write_error_as_its_context(rfid_root, stats_dir, torch_home, host_argv,
                                                               monkeypatch, capsys):
    real_open = builtins.open

    def open_failing(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        return FailingFile(f, 1000, "both") if str(file).startswith(str(stats_dir)) and "w" in mode else f

    monkeypatch.setattr(builtins, "open", open_failing)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    # As `with open(...)` in Python: close()'s error is raised, the write's is its __context__.
    with pytest.raises(OSError, match="close failed") as raised:
        anomfit.train(str(rfid_root), str(stats_dir.parent), batch_size=5, resize=32, arch="b0")
    context = raised.value.__context__
    assert isinstance(context, OSError) and "No space left" in str(context)
    assert reported == []
    assert os.listdir(stats_dir) == []


def test_a_failing_rename_leaves_no_file(rfid_root, stats_dir, torch_home, host_argv, monkeypatch, capsys):
    def no_replace(src, dst, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "replace", no_replace)
    with pytest.raises(PermissionError):
        anomfit.train(str(rfid_root), str(stats_dir.parent), batch_size=5, resize=32, arch="b0")
    assert os.listdir(stats_dir) == []


# A child that trains on the small tree; HOOK, if set, names the step at which it kills itself.
CHILD = r"""
import os, pickle, signal, sys
sys.argv = ["host.py"]
hook = os.environ.get("HOOK", "")
def die():
    os.kill(os.getpid(), signal.SIGKILL)
if hook == "mid-dump":
    real_dump = pickle.dump
    def dump(obj, file, protocol=None):
        file.write(pickle.dumps(obj, protocol)[:5000])
        file.flush()
        die()
    pickle.dump = dump
elif hook == "after-rename":
    real_replace = os.replace
    def replace(a, b, **k):
        real_replace(a, b, **k)
        die()
    os.replace = replace
elif hook == "before-rename":
    os.replace = lambda a, b, **k: die()
from korvane import anomfit
print("ready", flush=True)
anomfit.train(sys.argv_data, sys.argv_out, batch_size=5, resize=32, arch="b0")
print("finished", flush=True)
"""


def child(root, out, hook=""):
    code = CHILD.replace("sys.argv_data", repr(str(root))).replace("sys.argv_out", repr(str(out)))
    env = dict(os.environ, HOOK=hook, OMP_NUM_THREADS="2")
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def leftover_is_sound(folder):
    path = folder / "train_rfid.pkl"
    if path.exists():
        assert_complete(path)
        return "complete"
    return "none"


@pytest.mark.parametrize("hook, outcome", [("mid-dump", "none"), ("before-rename", "none"),
                                           ("after-rename", "complete")])
def test_killed_at_each_step_of_the_write(rfid_root, stats_dir, torch_home, hook, outcome):
    proc = child(rfid_root, stats_dir.parent, hook)
    proc.communicate(timeout=120)
    assert proc.returncode == -signal.SIGKILL
    assert leftover_is_sound(stats_dir) == outcome


@pytest.mark.slow
def test_killed_at_any_time(rfid_root, tmp_path, torch_home):
    # One full run gives the time it takes; kills then land at points spread over that time.
    start = time.monotonic()
    proc = child(rfid_root, tmp_path / "full")
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0 and "finished" in out
    total = time.monotonic() - start
    assert_complete(tmp_path / "full" / FOLDER / "train_rfid.pkl")
    # The children run side by side, each killed at its own moment.
    fractions = [0.3, 0.55, 0.75, 0.9, 1.0, 1.15]
    procs = [(f, tmp_path / f"kill{i}", child(rfid_root, tmp_path / f"kill{i}")) for i, f in enumerate(fractions)]
    start = time.monotonic()
    for fraction, _, proc in procs:
        time.sleep(max(0.0, start + total * fraction - time.monotonic()))
        proc.send_signal(signal.SIGKILL)
    for fraction, out_dir, proc in procs:
        proc.communicate(timeout=60)
        leftover_is_sound(out_dir / FOLDER)  # fails on a partial or unloadable file
