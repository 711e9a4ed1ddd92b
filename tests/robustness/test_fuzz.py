"""No input crashes the interpreter: every public callable, fed arrays of every dtype and layout and
values of the wrong type, gives a result or a Python exception and leaves its arguments alone.

Each group runs in a child process (fuzz_worker.py), so that a segfault, an abort or a hang fails
the test with the input that caused it instead of killing pytest. Runs are derandomized, so CI sees
the same inputs every time; KORVANE_FUZZ_EXAMPLES raises the count (make fuzz-long)."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from reference.platform import needs_torch

WORKER = pathlib.Path(__file__).resolve().parent / "fuzz_worker.py"
EXAMPLES = int(os.environ.get("KORVANE_FUZZ_EXAMPLES", "12"))
TIMEOUT = float(os.environ.get("KORVANE_FUZZ_TIMEOUT", str(60 + 3 * EXAMPLES)))


def last_call(journal):
    """The input of the call that never finished (the journal's last CALL line)."""
    calls = [line[5:] for line in journal.splitlines() if line.startswith("CALL ")]
    return calls[-1] if calls else "(before the first call)"


@pytest.mark.parametrize("group", ["image_core", "image_io", "lsd", "pointscan",
                                   pytest.param("anomfit", marks=needs_torch)])
def test_no_input_crashes(group, tmp_path):
    journal = tmp_path / "journal.txt"
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, MPLBACKEND="Agg", OMP_NUM_THREADS="2", PYTHONFAULTHANDLER="1")
    try:
        proc = subprocess.run([sys.executable, str(WORKER), group, str(EXAMPLES), str(journal), str(work)],
                              capture_output=True, text=True, timeout=TIMEOUT, env=env, cwd=work)
    except subprocess.TimeoutExpired:
        text = journal.read_text() if journal.exists() else ""
        pytest.fail(f"{group}: no answer within {TIMEOUT:.0f} s; last input: {last_call(text)}")
    text = journal.read_text() if journal.exists() else ""
    if proc.returncode < 0:
        name = signal.Signals(-proc.returncode).name
        pytest.fail(f"{group}: the process died of {name} on {last_call(text)}\n{proc.stderr[-4000:]}")
    assert proc.returncode == 0, f"{group}: last input {last_call(text)}\n{proc.stderr[-6000:]}"
    summary = json.loads(text.rstrip().splitlines()[-1].removeprefix("SUMMARY "))
    print(group, json.dumps(summary))
    assert summary and all(n > 0 for n in summary.values())
