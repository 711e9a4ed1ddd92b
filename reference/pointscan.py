"""The detection and crop pipeline written straightforwardly in Python with NumPy and OpenCV, and the
detection records the scripted stand-in detector (examples/yolov5_standin) answers with.

BaselinePointScan behaves as korvane.pointscan.PointScan does, mends included: a crop whose corners
could not be ordered is left out of the marking and the warping.
"""

from collections import defaultdict

import cv2
import numpy as np
from sklearn.cluster import KMeans

from reference.alignment import align_img


def rotate_kps(kp1):
    cx, cy = np.mean(kp1, axis=0)
    slots = [None] * 4
    for point in kp1:
        x, y = point
        if y < cy:
            slots[0 if x < cx else 1] = point
        else:
            slots[3 if x < cx else 2] = point
    if any(s is None for s in slots):
        return None
    return np.asarray(slots)


def check_bbox_overlapping(box1, box2):
    def isOverlapping1D(min1, max1, min2, max2):
        return max1 - min2 > 0 and max2 - min1 > 0

    return isOverlapping1D(*box1["x"], *box2["x"]) and isOverlapping1D(*box1["y"], *box2["y"])


class BaselinePointScan:
    def __init__(self, model_path, anomaly_classes=None, device="cuda:0", img_size=640):
        import torch  # only the detector needs it; the geometry runs without torch

        self.anomaly_classes = anomaly_classes
        model = torch.hub.load("yolov5", "custom", path=model_path, force_reload=True, source="local")
        self.model = model.to(device)
        self.clahe = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8))
        self.img_size = img_size

    def load_obj_det_result(self, img):
        import torch

        with torch.no_grad():
            results = self.model(img)
            detections = results.crop(save=False)
        self.crop_xy_list = []
        self.keypoint_list = []
        for det in detections:
            name = det["label"].split(" ")[0]
            cls = det["cls"].item()
            xmin, ymin, xmax, ymax = [int(v.item()) for v in det["box"]]
            if name == "KP":
                self.keypoint_list.append([cls, (xmin + xmax) / 2, (ymin + ymax) / 2])
            elif name == "RFID":
                self.crop_xy_list.append([xmin, xmax, ymin, ymax])

    def gen_crop_kp_dict(self):
        self.crop_kp_dict = defaultdict(dict)
        for _, x, y in self.keypoint_list:
            for cid, crop in enumerate(self.crop_xy_list):
                if crop[0] < x < crop[1] and crop[2] < y < crop[3]:
                    if cid not in self.crop_kp_dict:
                        self.crop_kp_dict[cid]["crop"] = crop
                        self.crop_kp_dict[cid]["kps"] = []
                        self.crop_kp_dict[cid]["kps_orig"] = []
                    self.crop_kp_dict[cid]["kps"].append([x - crop[0], y - crop[2]])
                    self.crop_kp_dict[cid]["kps_orig"].append([x, y])
        for cid in list(self.crop_kp_dict):
            rec = self.crop_kp_dict[cid]
            n = len(rec["kps_orig"])
            if n < 4:
                del self.crop_kp_dict[cid]
            elif n > 4:
                rec["kps"] = []
                km = KMeans(n_clusters=4)
                km.fit(rec["kps_orig"])
                rec["kps_orig"] = km.cluster_centers_
                for x, y in rec["kps_orig"]:
                    rec["kps"].append([x - rec["crop"][0], y - rec["crop"][2]])
        for cid in self.crop_kp_dict:
            rec = self.crop_kp_dict[cid]
            rec["kps"] = rotate_kps(rec["kps"])
            rec["kps_orig"] = rotate_kps(rec["kps_orig"])
        for cid in self.crop_kp_dict:
            self.crop_kp_dict[cid]["is_anomaly"] = 0

    def align_crop(self, img, crop_kps, kps):
        if kps is None:
            return None
        sub = img[crop_kps[2]:crop_kps[3], crop_kps[0]:crop_kps[1]]
        return align_img(sub, np.asarray([kp for kp in kps]))

    def preprocess_image_for_det(self, image):
        assert image.shape[:2] == (640, 640)
        return self.clahe.apply(image)

    def mark(self, img, label):
        for line in label:
            parts = line.split(" ")
            if self.anomaly_classes is None:
                raise TypeError("annotation lines need anomaly_classes")
            name = self.anomaly_classes["names"][int(parts[0])]
            values = [float(v) for v in parts[1:]]
            if name in ("OK", "KT", "KTMD"):
                continue
            height, width = img.shape[:2]
            cx, cy, w, h = values[0] * width, values[1] * height, values[2] * width, values[3] * height
            box1 = {"x": (cx - w / 2, cx + w / 2), "y": (cy - h / 2, cy + h / 2)}
            for cid in self.crop_kp_dict:
                rec = self.crop_kp_dict[cid]
                kps = rec["kps_orig"]
                if kps is None:
                    continue
                xmin, xmax = np.min(kps[:, 0]), np.max(kps[:, 0])
                ymin, ymax = np.min(kps[:, 1]), np.max(kps[:, 1])
                box2 = {"x": (xmin + 10, xmax - 10), "y": (ymin + 10, ymax - 10)}
                if check_bbox_overlapping(box1, box2):
                    rec["is_anomaly"] = 1

    def __call__(self, img, label=None):
        img_for_det = self.preprocess_image_for_det(img.copy())
        self.load_obj_det_result(img_for_det)
        self.gen_crop_kp_dict()
        if label is not None:
            self.mark(img, label)
        crops, crop_orig_xy, crop_is_anomaly = [], [], []
        for cid in self.crop_kp_dict:
            rec = self.crop_kp_dict[cid]
            crop = self.align_crop(img, rec["crop"], rec["kps"])
            if crop is not None:
                crops.append(crop)
                crop_orig_xy.append(rec["kps_orig"])
                crop_is_anomaly.append(rec["is_anomaly"])
        return crops, crop_orig_xy, crop_is_anomaly


# --- Detection records and photographs --------------------------------------------------------


def rfid(x1, y1, x2, y2, conf=0.91):
    return {"label": f"RFID {conf}", "cls": 0, "box": [x1, y1, x2, y2], "conf": conf}


def kp(cx, cy, r=4, name="KP"):
    """A keypoint detection centred on (cx, cy): integer edges, so the centre comes back exactly."""
    return {"label": f"{name} 0.87", "cls": 1, "box": [cx - r, cy - r, cx + r, cy + r], "conf": 0.87}


def tag(x1, y1, x2, y2, inset=10):
    """A crop box with one keypoint near each of its corners."""
    return [rfid(x1, y1, x2, y2), kp(x1 + inset, y1 + inset), kp(x2 - inset, y1 + inset),
            kp(x2 - inset, y2 - inset), kp(x1 + inset, y2 - inset)]


def photo(seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(30, 220, (640, 640), dtype=np.uint8)


# The layers of YOLOv5's "n" network (its yaml without the multiples and class count), which the
# tests build thinner with their own depth and width multiples.
YOLOV5N_LAYERS = {
    "anchors": [[10, 13, 16, 30, 33, 23], [30, 61, 62, 45, 59, 119], [116, 90, 156, 198, 373, 326]],
    "backbone": [[-1, 1, "Conv", [64, 6, 2, 2]], [-1, 1, "Conv", [128, 3, 2]], [-1, 3, "C3", [128]],
                 [-1, 1, "Conv", [256, 3, 2]], [-1, 6, "C3", [256]], [-1, 1, "Conv", [512, 3, 2]],
                 [-1, 9, "C3", [512]], [-1, 1, "Conv", [1024, 3, 2]], [-1, 3, "C3", [1024]],
                 [-1, 1, "SPPF", [1024, 5]]],
    "head": [[-1, 1, "Conv", [512, 1, 1]], [-1, 1, "nn.Upsample", [None, 2, "nearest"]], [[-1, 6], 1, "Concat", [1]],
             [-1, 3, "C3", [512, False]], [-1, 1, "Conv", [256, 1, 1]], [-1, 1, "nn.Upsample", [None, 2, "nearest"]],
             [[-1, 4], 1, "Concat", [1]], [-1, 3, "C3", [256, False]], [-1, 1, "Conv", [256, 3, 2]],
             [[-1, 14], 1, "Concat", [1]], [-1, 3, "C3", [512, False]], [-1, 1, "Conv", [512, 3, 2]],
             [[-1, 10], 1, "Concat", [1]], [-1, 3, "C3", [1024, False]],
             [[17, 20, 23], 1, "Detect", ["nc", "anchors"]]],
}
