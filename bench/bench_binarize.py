"""binarize_image against its NumPy formulation on full-HD images.

Prints, per case, the best-of-N time of each (interleaved runs, each on a fresh copy of the image)
and the ratio NumPy / native (goal: at least 1.5 on the 1920 x 1080 cases). Before timing, each case
checks that both give the same result and leave the caller's array the same.
"""

import sys

import numpy as np

import timing
from korvane import image as kimg
from reference import binarize

REPEATS = 30
GOAL = 1.5


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("uint8 grey 1080x1920", rng.integers(0, 256, (1080, 1920), dtype=np.uint8), 128),
        ("uint8 colour 1080x1920x3", rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8), 128),
        ("uint16 grey 1080x1920", rng.integers(0, 4096, (1080, 1920), dtype=np.uint16), 1000),
        ("float32 grey 1080x1920", rng.uniform(0, 255, (1080, 1920)).astype(np.float32), 127.5),
        ("float64 colour 1080x1920x3", rng.uniform(0, 255, (1080, 1920, 3)), 127.5),
    ]
    timing.header(f"numpy {np.__version__}, best of {REPEATS}")
    failed = False
    for name, source, limit in cases:
        mine, ref = source.copy(), source.copy()
        got, want = kimg.binarize_image(mine, limit), binarize.binarize_image(ref, limit)
        if not (np.array_equal(got, want) and got.dtype == want.dtype and np.array_equal(mine, ref)):
            print(f"{name}: results differ")
            failed = True
            continue
        # Every run starts from the untouched image.
        native, by_numpy = timing.compare([lambda work: kimg.binarize_image(work, limit),
                                        lambda work: binarize.binarize_image(work, limit)],
                                       repeat=REPEATS, setup=source.copy)
        ratio = by_numpy.best / native.best
        mark = "ok" if ratio >= GOAL else "below goal"
        print(f"{name:28s} numpy {by_numpy.best * 1e3:8.3f} ms  native {native.best * 1e3:8.3f} ms  "
              f"ratio {ratio:6.2f}x  {mark}")
        failed |= ratio < GOAL
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
