"""The alignment written straightforwardly with NumPy and cv2."""

import cv2
import numpy as np


def align_img(im1, kp1, im2_w=128, im2=None, kp2=None):
    if len(im1.shape) == 2:
        im1 = np.repeat(im1[..., None], 3, axis=-1)
    if im2 is not None and len(im2.shape) == 2:
        im2 = np.repeat(im2[..., None], 3, axis=-1)
    kp1 = np.float32(kp1)
    if kp2 is not None:
        kp2 = np.float32(kp2)
    else:
        kp2 = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]]) * im2_w
    if im2 is None:
        im2 = np.zeros((im2_w, im2_w, 3))
    matrix = cv2.getPerspectiveTransform(kp1, kp2)
    height, width = im2.shape[:2]
    result = cv2.warpPerspective(im1, matrix, (width, height))
    result[result == 0] = im2[result == 0]
    return result
