"""binarize_image against its NumPy formulation on full-HD images.

Prints, per case, the best-of-N time of each and the ratio NumPy / native (goal: at least 1.5 on the
1920 x 1080 cases). Before timing, each case checks that both give the same result and leave the
caller's array the same.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy_binarize  # noqa: E402
from korvane import image as kimg  # noqa: E402

REPEATS = 30
GOAL = 1.5


def best_time(fn, source, limit):
    best = float("inf")
    for _ in range(REPEATS):
        work = source.copy()  # every run starts from the untouched image
        start = time.perf_counter()
        fn(work, limit)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("uint8 grey 1080x1920", rng.integers(0, 256, (1080, 1920), dtype=np.uint8), 128),
        ("uint8 colour 1080x1920x3", rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8), 128),
        ("uint16 grey 1080x1920", rng.integers(0, 4096, (1080, 1920), dtype=np.uint16), 1000),
        ("float32 grey 1080x1920", rng.uniform(0, 255, (1080, 1920)).astype(np.float32), 127.5),
        ("float64 colour 1080x1920x3", rng.uniform(0, 255, (1080, 1920, 3)), 127.5),
    ]
    print(f"numpy {np.__version__}, {os.cpu_count()} cpus, best of {REPEATS}")
    failed = False
    for name, source, limit in cases:
        mine, ref = source.copy(), source.copy()
        got, want = kimg.binarize_image(mine, limit), numpy_binarize.binarize_image(ref, limit)
        if not (np.array_equal(got, want) and got.dtype == want.dtype and np.array_equal(mine, ref)):
            print(f"{name}: results differ")
            failed = True
            continue
        t_native = best_time(kimg.binarize_image, source, limit)
        t_numpy = best_time(numpy_binarize.binarize_image, source, limit)
        ratio = t_numpy / t_native
        mark = "ok" if ratio >= GOAL else "below goal"
        print(f"{name:28s} numpy {t_numpy * 1e3:8.3f} ms  native {t_native * 1e3:8.3f} ms  ratio {ratio:6.2f}x  {mark}")
        failed |= ratio < GOAL
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
