"""overlay_heatmap_on_image written with NumPy and OpenCV calls, the formulation the native one must
match sample for sample."""

import cv2
import numpy as np


def overlay_numpy(image, heatmap):
    image = np.asarray(image / (0.001 + np.amax(image)) * 255, np.uint8)
    heatmap = np.asarray(heatmap / (0.001 + np.amax(heatmap)) * 255, np.uint8)
    if len(image.shape) == 2:
        image = np.repeat(image[..., None], 3, axis=-1)
    blur = cv2.GaussianBlur(heatmap, (13, 13), 11)
    heatmap_img = cv2.applyColorMap(255 - blur, cv2.COLORMAP_JET)
    return cv2.addWeighted(heatmap_img, 0.5, image, 0.5, 0)
