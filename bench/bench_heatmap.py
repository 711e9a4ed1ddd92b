"""overlay_heatmap_on_image against its NumPy / OpenCV formulation on 1920 x 1080 inputs.

Goal: at least 1.5x faster with an identical result. The cases are the detector's own use (an 8-bit
colour photograph with a float64 0/255 line mask) and a float32 score map over an 8-bit grey image.
Times are the best (and median) of interleaved repeats.
"""

import sys

import cv2
import numpy as np

import timing
from korvane.image import overlay_heatmap_on_image
from reference import drawing

REPEATS = 20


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
    timing.header(f"cv2 {cv2.__version__}, cv2 threads {cv2.getNumThreads()}")
    for name, (image, heat) in cases().items():
        ours = overlay_heatmap_on_image(image, heat)
        same = np.array_equal(ours, drawing.overlay_heatmap_on_image(image, heat))
        fast, ref = timing.compare([lambda: overlay_heatmap_on_image(image, heat),
                                    lambda: drawing.overlay_heatmap_on_image(image, heat)], repeat=REPEATS)
        print(f"{name} 1920x1080: native {fast.best * 1e3:.2f} / {fast.median * 1e3:.2f} ms, "
              f"NumPy {ref.best * 1e3:.2f} / {ref.median * 1e3:.2f} ms -> {ref.best / fast.best:.2f}x "
              f"(median {ref.median / fast.median:.2f}x, goal >= 1.5x), identical: {same}")
        if not same:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
