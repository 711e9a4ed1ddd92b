"""align_img against its numpy/cv2 formulation on a 200 x 200 crop, colour and grey, with and
without a canvas. Prints the time per call of each and the ratio (baseline / korvane)."""

import pathlib
import sys
import timeit

import cv2
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import baseline_align  # noqa: E402
from korvane.image import align_img  # noqa: E402


def best_time(fn, repeat=7, number=300):
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def main():
    rng = np.random.default_rng(0)
    colour = rng.integers(0, 256, (200, 200, 3), dtype=np.uint8)
    colour[60:90, 40:160] = 0  # black print, so the zero fill has work to do
    grey = np.ascontiguousarray(colour[:, :, 0])
    kp = [[12, 8], [190, 15], [185, 192], [6, 180]]
    canvas = np.full((128, 128, 3), 17, np.uint8)
    print(f"cv2 {cv2.__version__}, numpy {np.__version__}, threads {cv2.getNumThreads()}")
    print(f"{'case':28} {'baseline us':>12} {'korvane us':>11} {'ratio':>6}")
    for name, img in [("colour", colour), ("grey", grey)]:
        for with_canvas in (False, True):
            kwargs = {"im2": canvas} if with_canvas else {}
            ours = align_img(img, kp, **kwargs)
            theirs = baseline_align.align_img(img, kp, **kwargs)
            assert np.array_equal(ours, theirs), name
            t_base = best_time(lambda: baseline_align.align_img(img, kp, **kwargs))
            t_ours = best_time(lambda: align_img(img, kp, **kwargs))
            label = f"{name} 200x200{' + canvas' if with_canvas else ''}"
            print(f"{label:28} {t_base * 1e6:12.1f} {t_ours * 1e6:11.1f} {t_base / t_ours:6.2f}")


if __name__ == "__main__":
    main()
