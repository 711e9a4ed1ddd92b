"""Per-image agreement of korvane's line segment detector with OpenCV's (standard refinement, same
parameters), on scikit-image's bundled photographs.

For each image: the share of our segments longer than 10 pixels that match one of OpenCV's (both
end points within 2 pixels, in either direction), and the reverse. Printed for scale 1 and the
default scale 0.8, with our NFA threshold off (OpenCV's standard refinement validates nothing) and
at its default eps = 0.
"""

import sys

import cv2
import numpy as np
import skimage.data as data

from korvane.image import LineSegmentDetector


def matched_fraction(ours, theirs, min_length=10.0, tol=2.0):
    a = ours[np.hypot(ours[:, 2] - ours[:, 0], ours[:, 3] - ours[:, 1]) > min_length]
    if len(a) == 0 or len(theirs) == 0:
        return (1.0 if len(a) == 0 else 0.0), len(a)
    q1, q2 = a[:, None, 0:2], a[:, None, 2:4]
    p1, p2 = theirs[None, :, 0:2], theirs[None, :, 2:4]
    same = np.maximum(np.linalg.norm(q1 - p1, axis=2), np.linalg.norm(q2 - p2, axis=2))
    swapped = np.maximum(np.linalg.norm(q1 - p2, axis=2), np.linalg.norm(q2 - p1, axis=2))
    return float((np.minimum(same, swapped) <= tol).any(axis=1).mean()), len(a)


def photographs():
    grey = lambda rgb: cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)  # noqa: E731
    images = {name: getattr(data, name)() for name in ["camera", "brick", "coins", "text", "page", "moon",
                                                        "grass", "gravel", "cell"]}
    for name in ["astronaut", "chelsea", "coffee", "rocket"]:
        images[name] = grey(getattr(data, name)())
    images["motorcycle"] = grey(data.stereo_motorcycle()[0])
    return images


def main():
    images = photographs()
    for scale in (1.0, 0.8):
        for eps in (-np.inf, 0.0):
            ours_det = LineSegmentDetector(scale=scale, eps=eps)
            peer = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD, scale=scale, sigma_scale=0.6, quant=2.0,
                                                 ang_th=22.5, log_eps=0.0, density_th=0.7, n_bins=1024)
            print(f"scale {scale}, our eps {eps}:")
            pooled = np.zeros(4)
            for name, img in images.items():
                ours = ours_det(img)
                found = peer.detect(img)[0]
                theirs = np.zeros((0, 4)) if found is None else found.reshape(-1, 4).astype(np.float64)
                a, na = matched_fraction(ours, theirs)
                b, nb = matched_fraction(theirs, ours)
                pooled += [a * na, na, b * nb, nb]
                print(f"   {name:10s} {img.shape[1]:4d}x{img.shape[0]:<4d} ours in OpenCV {100 * a:5.1f} % of {na:4d},"
                      f"  OpenCV in ours {100 * b:5.1f} % of {nb:4d}")
            print(f"   pooled: ours in OpenCV {100 * pooled[0] / pooled[1]:.1f} %,"
                  f" OpenCV in ours {100 * pooled[2] / pooled[3]:.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
