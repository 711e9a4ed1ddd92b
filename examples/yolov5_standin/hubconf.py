"""Stand-ins for a trained YOLOv5 tag detector, loadable through torch.hub.

``torch.hub.load("yolov5", "custom", path=weight_file, source="local")`` with this folder as "yolov5"
gives a model that answers in the record format of a YOLOv5 result's ``crop(save=False)``: per
detection a "label" ("RFID 0.91"), "cls" and the four "box" edges as torch scalars, and "conf". The
weight file is JSON and says which stand-in it is:

- an object: the classical detector, which finds light tags ("RFID") and the dark round markers at
  their corners ("KP") with OpenCV thresholds and contours; the object holds its settings (class
  names, the marker size range). The synthetic photographs' test uses it.
- a list: a scripted detector, which answers every call with the records listed in the file, read at
  call time, so a caller sets the next scene by rewriting it. A listed record may leave keys out, and
  an entry {"raise": "message"} makes the call fail. The pointscan example, the tests and the
  benchmarks use it.

A real YOLOv5 tree and weight file replace both without changing the caller.
"""

import collections
import json
import math

import cv2
import numpy as np
import torch

dependencies = ["torch", "cv2", "numpy"]

DEFAULTS = {"names": ["RFID", "KP"], "min_tag_area": 3000, "marker_area": [40, 260],
            "marker_box": 14}


def record(entry):
    """A YOLOv5 crop record from a plain one: the numbers as torch scalars, missing keys left out."""
    rec = {}
    if "box" in entry:
        rec["box"] = [torch.tensor(float(v)) for v in entry["box"]]
    if "conf" in entry:
        rec["conf"] = torch.tensor(float(entry["conf"]))
    if "cls" in entry:
        rec["cls"] = torch.tensor(float(entry["cls"]))
    if "label" in entry:
        rec["label"] = entry["label"]
    return rec


class Detections:
    """What one call returns: the records, in detection order."""

    def __init__(self, records):
        self._records = records

    def crop(self, save=True):
        if save:
            raise ValueError("this detector writes no crop files: call crop(save=False)")
        return list(self._records)


class StandIn:
    device = None

    def to(self, device):
        torch.zeros(1).to(device)  # PyTorch's own error for a device that is not there
        self.device = torch.device(device)
        return self  # the work is plain Python and OpenCV on the host

    def eval(self):
        return self


class ClassicTagDetector(StandIn):
    def __init__(self, settings):
        self.settings = {**DEFAULTS, **settings}
        self.names = list(self.settings["names"])

    def _record(self, cls, box, conf):
        return record({"box": box, "conf": conf, "cls": cls, "label": f"{self.names[cls]} {conf:.2f}"})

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


class ScriptedDetector(StandIn):
    def __init__(self, path):
        self.path = path
        # The image and grad mode of the latest calls, newest last, for callers that check them.
        self.calls = collections.deque(maxlen=8)
        self._read = (None, None)

    def __call__(self, img, *args, **kwargs):
        if args or kwargs:
            raise TypeError("the detector takes the image as its only argument")
        self.calls.append({"img": img.copy(), "grad_enabled": torch.is_grad_enabled()})
        with open(self.path, "rb") as f:
            text = f.read()
        # An unchanged scene answers with the records made before, so a call costs next to nothing.
        last_text, results = self._read
        if text != last_text:
            scene = json.loads(text)
            failing = [entry["raise"] for entry in scene if isinstance(entry, dict) and "raise" in entry]
            results = str(failing[0]) if failing else Detections([record(entry) for entry in scene])
            self._read = (text, results)
        if isinstance(results, str):
            raise RuntimeError(results)
        return results


def custom(path="path/to/model.pt", autoshape=True, _verbose=True, device=None, **kwargs):
    # A missing weight file fails here, at load time, as with the real loader.
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    return ScriptedDetector(path) if isinstance(settings, list) else ClassicTagDetector(settings)
