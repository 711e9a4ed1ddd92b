"""Statistics stage of anomfit.train (mean and inverse regularised covariance at every position) on a
synthetic b4-like embedding, N = 200, C = 248, P = 32 x 32, against the np.cov + np.linalg.inv loop.

All cores: both as they come (NumPy with its BLAS threads). One core: each side in a child process
pinned to one CPU, the BLAS limited to one thread. Goals: 10x on all cores, 2x on one core.
The loop costs the same at every position, so it is timed over the first SAMPLE positions and
scaled to all P (on a busy machine the full loop with every BLAS thread takes many minutes).
"""

import json
import os
import subprocess
import sys
import time

import timing

N, C, H, W = 200, 248, 32, 32
SAMPLE = 128


def measure(which):
    import numpy as np
    import torch

    from korvane import anomfit
    from reference import anomfit as baseline

    emb = torch.randn(N, C, H, W, generator=torch.Generator().manual_seed(0))
    if which == "native":
        anomfit._gaussian_stats(emb[:8, :, :4, :4].contiguous())  # warm-up: threads, pages
        start = time.perf_counter()
        native = anomfit._gaussian_stats(emb)
        seconds = time.perf_counter() - start
        base = baseline.statistics(emb.view(N, C, H * W)[:, :, :16])
        error = float(np.abs(native[1][:16] - base[1]).max() / np.abs(base[1]).max())
        return {"seconds": seconds, "error": error}
    sample = emb.view(N, C, H * W)[:, :, :SAMPLE].contiguous()
    start = time.perf_counter()
    baseline.statistics(sample)
    return {"seconds": (time.perf_counter() - start) * (H * W) / SAMPLE}


def child(which, one_core):
    env = dict(os.environ)
    if one_core:
        env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    args = [sys.executable, __file__, "--child", which] + (["--one-core"] if one_core else [])
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        if "--one-core" in sys.argv:
            timing.pin([min(os.sched_getaffinity(0))])  # before torch and the BLAS start their threads
        print(json.dumps(measure(sys.argv[2])))
        return 0
    timing.header(f"statistics stage, N={N} C={C} P={H}x{W}")
    goals = {False: 10.0, True: 2.0}
    ok = True
    for one_core in (False, True):
        native = child("native", one_core)
        base = child("baseline", one_core)
        ratio = base["seconds"] / native["seconds"]
        label = "one core " if one_core else "all cores"
        print(f"{label}: native {native['seconds']:.3f} s, np.cov+inv loop {base['seconds']:.3f} s "
              f"(scaled from {SAMPLE} positions), ratio {ratio:.1f}x (goal {goals[one_core]:.0f}x), "
              f"max rel. difference {native['error']:.1e}")
        ok &= ratio >= goals[one_core]
    print("goals met" if ok else "GOAL MISSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
