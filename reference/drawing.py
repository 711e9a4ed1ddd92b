"""The drawing calls written with NumPy and OpenCV: the heat map overlay and the line mask that
LineSegmentDetector.visualize_line_segment draws."""

import math

import cv2
import numpy as np


def overlay_heatmap_on_image(image, heatmap):
    image = np.asarray(image / (0.001 + np.amax(image)) * 255, np.uint8)
    heatmap = np.asarray(heatmap / (0.001 + np.amax(heatmap)) * 255, np.uint8)
    if len(image.shape) == 2:
        image = np.repeat(image[..., None], 3, axis=-1)
    blur = cv2.GaussianBlur(heatmap, (13, 13), 11)
    heatmap_img = cv2.applyColorMap(255 - blur, cv2.COLORMAP_JET)
    return cv2.addWeighted(heatmap_img, 0.5, image, 0.5, 0)


def line_mask(shape, lines):
    """255 everywhere but along the segments, drawn a quarter of their width thick (rounded up)."""
    mask = 255 * np.ones(shape[:2])
    for row in lines:
        pt1, pt2 = (int(row[0]), int(row[1])), (int(row[2]), int(row[3]))
        cv2.line(mask, pt1, pt2, 0, math.ceil(row[4] / 4))
    return mask
