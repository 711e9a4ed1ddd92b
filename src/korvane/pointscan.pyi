"""korvane.pointscan: tag detection, corner ordering, anomaly marking and rectified crops (typing stub)."""

from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import cv2
import numpy as np
from numpy.typing import ArrayLike, NDArray

class PointScan:
    """A loaded YOLOv5 detector and the crop pipeline around it. A ``model_path`` ending in ".onnx"
    (YOLOv5's ONNX export) runs through OpenCV's DNN module without torch, on ``device="cpu"``."""

    anomaly_classes: Mapping[str, Any] | None
    model: Any
    clahe: cv2.CLAHE
    img_size: int
    crop_xy_list: list[list[int]]
    keypoint_list: list[list[Any]]
    crop_kp_dict: defaultdict[int, dict[str, Any]]
    def __init__(
        self,
        model_path: str,
        anomaly_classes: Mapping[str, Any] | None = None,
        device: str = "cuda:0",
        img_size: int = 640,
    ) -> None: ...
    def load_obj_det_result(self, img: NDArray[np.uint8]) -> None: ...
    def gen_crop_kp_dict(self) -> None: ...
    def align_crop(self, img: NDArray[Any], crop_kps: Sequence[int], kps: ArrayLike | None) -> NDArray[np.uint8] | None: ...
    def preprocess_image_for_det(self, image: NDArray[np.uint8]) -> NDArray[np.uint8]: ...
    def __call__(
        self, img: NDArray[np.uint8], label: Iterable[str] | None = None
    ) -> tuple[list[NDArray[np.uint8]], list[NDArray[np.floating]], list[int]]: ...

def rotate_kps(kp1: ArrayLike) -> NDArray[Any] | None: ...
def check_bbox_overlapping(box1: Mapping[str, Sequence[float]], box2: Mapping[str, Sequence[float]]) -> bool: ...
def draw_bbox(img: NDArray[Any], bbox: Sequence[float]) -> None: ...
