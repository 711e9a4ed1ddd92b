"""Rectify one four-cornered region of a synthetic grey photograph onto the 128 x 128 square."""

import cv2
import numpy as np

from korvane.image import align_img

TITLE = "Perspective alignment: one tilted tag warped onto 128 x 128"


def synthetic_photo(seed=0):
    """A 640 x 640 grey photograph with one tilted, printed tag; returns it and the tag's corners."""
    rng = np.random.default_rng(seed)
    photo = np.full((640, 640), 70, np.uint8)
    photo = cv2.add(photo, rng.integers(0, 12, photo.shape, dtype=np.uint8))
    corners = np.array([[210, 150], [450, 190], [420, 430], [180, 390]], np.int32)
    cv2.fillConvexPoly(photo, corners, 215)
    # Print on the tag: a bar code-like pattern, warped with the tag.
    tag = np.full((128, 128), 215, np.uint8)
    for i, x in enumerate(range(14, 114, 8)):
        cv2.rectangle(tag, (x, 30), (x + 2 + i % 3, 98), 30, -1)
    matrix = cv2.getPerspectiveTransform(np.float32([[0, 0], [128, 0], [128, 128], [0, 128]]),
                                         corners.astype(np.float32))
    printed = cv2.warpPerspective(tag, matrix, (640, 640), borderValue=0)
    photo = np.where(printed > 0, printed, photo)
    return photo, corners


def run(out_dir, options=None):
    photo, corners = synthetic_photo()
    crop = align_img(photo, corners)
    photo_path = out_dir / "align_photo.png"
    crop_path = out_dir / "align_crop.png"
    cv2.imwrite(str(photo_path), photo)
    cv2.imwrite(str(crop_path), crop)
    return [photo_path, crop_path]
