"""Per-image agreement of korvane's line segment detector with OpenCV's (standard refinement, same
parameters), on scikit-image's bundled photographs.

For each image: the share of our segments longer than 10 pixels that match one of OpenCV's (both
end points within 2 pixels, in either direction), and the reverse. Printed for scale 1 and the
default scale 0.8, with our NFA threshold off (OpenCV's standard refinement validates nothing) and
at its default eps = 0.
"""

import sys

import numpy as np

import timing
from korvane.image import LineSegmentDetector
from reference import lsd


def main():
    timing.header()
    images = {name: load() for name, load in lsd.PHOTOGRAPHS.items()}
    for scale in (1.0, 0.8):
        for eps in (-np.inf, 0.0):
            ours_det = LineSegmentDetector(scale=scale, eps=eps)
            peer = lsd.opencv_peer(scale)
            print(f"scale {scale}, our eps {eps}:")
            pooled = np.zeros(4)
            for name, img in images.items():
                ours = ours_det(img)
                theirs = lsd.opencv_segments(peer, img)
                a, na = lsd.matched_fraction(ours, theirs), len(lsd.long_segments(ours))
                b, nb = lsd.matched_fraction(theirs, ours), len(lsd.long_segments(theirs))
                pooled += [a * na, na, b * nb, nb]
                print(f"   {name:10s} {img.shape[1]:4d}x{img.shape[0]:<4d} ours in OpenCV {100 * a:5.1f} % of {na:4d},"
                      f"  OpenCV in ours {100 * b:5.1f} % of {nb:4d}")
            print(f"   pooled: ours in OpenCV {100 * pooled[0] / pooled[1]:.1f} %,"
                  f" OpenCV in ours {100 * pooled[2] / pooled[3]:.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
