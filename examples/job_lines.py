"""Detect the line segments of a real photograph and draw them over it as a heat map."""

import cv2
import numpy as np
import skimage.data

from korvane.image import LineSegmentDetector

TITLE = "Line segments: the native LSD detector on a sample photograph, drawn as an overlay"


def photograph():
    """scikit-image's bundled rocket photograph (no download), as OpenCV's B, G, R."""
    return cv2.cvtColor(skimage.data.rocket(), cv2.COLOR_RGB2BGR)


def run(out_dir, options=None):
    photo = photograph()
    grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
    detector = LineSegmentDetector()
    lines = detector(grey)
    overlay = detector.visualize_line_segment(photo, lines)
    mask = detector.visualize_line_segment(photo, lines, mode="heatmap")
    long_ones = int((np.hypot(lines[:, 2] - lines[:, 0], lines[:, 3] - lines[:, 1]) > 10).sum())
    print(f"   {len(lines)} segments, {long_ones} longer than 10 pixels, in a {grey.shape[1]} x {grey.shape[0]} photograph")
    photo_path = out_dir / "lines_photo.png"
    overlay_path = out_dir / "lines_overlay.png"
    mask_path = out_dir / "lines_mask.png"
    cv2.imwrite(str(photo_path), photo)
    cv2.imwrite(str(overlay_path), overlay)
    cv2.imwrite(str(mask_path), mask.astype(np.uint8))
    np.savetxt(out_dir / "lines.csv", lines, delimiter=",", fmt="%.4f",
               header="x1,y1,x2,y2,width,p,neg_log10_nfa", comments="")
    return [photo_path, overlay_path, mask_path, out_dir / "lines.csv"]
