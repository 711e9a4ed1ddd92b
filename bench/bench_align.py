"""align_img against its numpy/cv2 formulation on a 200 x 200 crop, colour and grey, with and
without a canvas. Prints the time per call of each (best of 7 interleaved samples of 300 calls) and
the ratio (baseline / korvane)."""

import sys

import cv2
import numpy as np

import timing
from korvane.image import align_img
from reference import alignment


def main():
    rng = np.random.default_rng(0)
    colour = rng.integers(0, 256, (200, 200, 3), dtype=np.uint8)
    colour[60:90, 40:160] = 0  # black print, so the zero fill has work to do
    grey = np.ascontiguousarray(colour[:, :, 0])
    kp = [[12, 8], [190, 15], [185, 192], [6, 180]]
    canvas = np.full((128, 128, 3), 17, np.uint8)
    timing.header(f"cv2 {cv2.__version__}, numpy {np.__version__}, cv2 threads {cv2.getNumThreads()}")
    print(f"{'case':28} {'baseline us':>12} {'korvane us':>11} {'ratio':>6}")
    for name, img in [("colour", colour), ("grey", grey)]:
        for with_canvas in (False, True):
            kwargs = {"im2": canvas} if with_canvas else {}
            ours = align_img(img, kp, **kwargs)
            theirs = alignment.align_img(img, kp, **kwargs)
            assert np.array_equal(ours, theirs), name
            base, native = timing.compare([lambda: alignment.align_img(img, kp, **kwargs),
                                           lambda: align_img(img, kp, **kwargs)], repeat=7, number=300)
            label = f"{name} 200x200{' + canvas' if with_canvas else ''}"
            print(f"{label:28} {base.best * 1e6:12.1f} {native.best * 1e6:11.1f} {base.best / native.best:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
