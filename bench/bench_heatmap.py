"""overlay_heatmap_on_image against its NumPy / OpenCV formulation on 1920 x 1080 inputs.

Goal: at least 1.5x faster with an identical result. The cases are the detector's own use (an 8-bit
colour photograph with a float64 0/255 line mask) and a float32 score map over an 8-bit grey image.
Times are the best of interleaved repeats.
"""

import pathlib
import statistics
import sys
import time

import cv2
import numpy as np

from korvane.image import overlay_heatmap_on_image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from heatmap_baseline import overlay_numpy  # noqa: E402

REPEATS = 20


def best_of(fns):
    times = [[] for _ in fns]
    for f in fns:
        f()
    for _ in range(REPEATS):
        for i, f in enumerate(fns):
            t = time.perf_counter()
            f()
            times[i].append((time.perf_counter() - t) * 1e3)
    return [(min(t), statistics.median(t)) for t in times]


def cases():
    rng = np.random.default_rng(0)
    photo = cv2.GaussianBlur(rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8), (0, 0), 3)
    mask = np.full((1080, 1920), 255.0)
    for _ in range(300):
        p, q = rng.integers(0, 1920, 2), rng.integers(0, 1080, 2)
        cv2.line(mask, (int(p[0]), int(q[0])), (int(p[1]), int(q[1])), 0, 2)
    scores = rng.random((1080, 1920)).astype(np.float32)
    grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
    return {"uint8 colour + float64 line mask": (photo, mask), "uint8 grey + float32 scores": (grey, scores)}


def main():
    print(f"cv2 {cv2.__version__}, cv2 threads {cv2.getNumThreads()}")
    for name, (image, heat) in cases().items():
        ours = overlay_heatmap_on_image(image, heat)
        same = np.array_equal(ours, overlay_numpy(image, heat))
        (fast, fast_med), (ref, ref_med) = best_of([lambda: overlay_heatmap_on_image(image, heat),
                                                    lambda: overlay_numpy(image, heat)])
        print(f"{name} 1920x1080: native {fast:.2f} / {fast_med:.2f} ms, NumPy {ref:.2f} / {ref_med:.2f} ms"
              f" -> {ref / fast:.2f}x (median {ref_med / fast_med:.2f}x, goal >= 1.5x), identical: {same}")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
