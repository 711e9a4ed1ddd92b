"""A classical stand-in for a trained YOLOv5 tag detector, loadable through torch.hub.

``torch.hub.load("yolov5", "custom", path=settings_file, source="local")`` with this folder as
"yolov5" gives a model that finds light tags ("RFID") and the dark round markers at their corners
("KP") with OpenCV thresholds and contours, and answers in the record format of a YOLOv5 result's
``crop(save=False)``. The settings file (JSON) takes the place of the weight file: class names and
the marker size range. A real YOLOv5 tree and weight file replace both without changing the caller.
"""

import json
import math

import cv2
import numpy as np
import torch

dependencies = ["torch", "cv2", "numpy"]

DEFAULTS = {"names": ["RFID", "KP"], "min_tag_area": 3000, "marker_area": [40, 260],
            "marker_box": 14}


class Detections:
    """What one call returns: the records, in detection order."""

    def __init__(self, records):
        self._records = records

    def crop(self, save=False):
        if save:
            raise ValueError("this detector does not write crops")
        return list(self._records)


class ClassicTagDetector:
    def __init__(self, settings):
        self.settings = {**DEFAULTS, **settings}
        self.names = list(self.settings["names"])

    def to(self, device):
        return self  # plain OpenCV on the host

    def eval(self):
        return self

    def _record(self, cls, box, conf):
        x1, y1, x2, y2 = box
        return {"box": [torch.tensor(float(v)) for v in (x1, y1, x2, y2)], "conf": torch.tensor(conf),
                "cls": torch.tensor(float(cls)), "label": f"{self.names[cls]} {conf:.2f}"}

    def __call__(self, img):
        grey = img if img.ndim == 2 else cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        level, bright = cv2.threshold(grey, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
        # Print and markers are dark holes in a tag; closing and filling make each tag one region.
        closed = cv2.morphologyEx(bright, cv2.MORPH_CLOSE, np.ones((9, 9), np.uint8))
        contours = cv2.findContours(closed, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[-2]
        tags, markers = [], []
        lo, hi = self.settings["marker_area"]
        half = self.settings["marker_box"] / 2
        for contour in contours:
            area = cv2.contourArea(contour)
            if area < self.settings["min_tag_area"]:
                continue
            x, y, w, h = cv2.boundingRect(contour)
            tags.append(self._record(0, (x - 3, y - 3, x + w + 3, y + h + 3), 0.9))
            region = np.zeros_like(grey)
            cv2.drawContours(region, [contour], -1, 255, -1)
            region = cv2.erode(region, np.ones((5, 5), np.uint8))
            dark = cv2.bitwise_and(cv2.bitwise_not(bright), region)
            found = []
            for blob in cv2.findContours(dark, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)[-2]:
                a = cv2.contourArea(blob)
                perimeter = cv2.arcLength(blob, True)
                if not lo <= a <= hi or perimeter == 0 or 4 * math.pi * a / perimeter ** 2 < 0.75:
                    continue
                m = cv2.moments(blob)
                found.append((m["m10"] / m["m00"], m["m01"] / m["m00"]))
            # Corner markers are the round blobs nearest the tag's corners.
            corners = cv2.boxPoints(cv2.minAreaRect(contour))
            chosen = {min(found, key=lambda p, c=c: (p[0] - c[0]) ** 2 + (p[1] - c[1]) ** 2)
                      for c in corners} if found else set()
            for cx, cy in sorted(chosen):
                markers.append(self._record(1, (cx - half, cy - half, cx + half, cy + half), 0.8))
        return Detections(tags + markers)


def custom(path, autoshape=True, _verbose=True, device=None, **kwargs):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    return ClassicTagDetector(settings)
