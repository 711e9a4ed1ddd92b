"""korvane.image: the shared image toolbox (typing stub of the compiled module)."""

import ctypes
from collections.abc import Sequence
from typing import Any, Literal

import cv2
import numpy as np
from numpy.typing import ArrayLike, NDArray

class LineSegmentDetector:
    """Line segment detector driving the native LSD library ``lib/linux/liblsd.so``."""

    lsdlib: ctypes.CDLL
    scale: float
    sigma_scale: float
    ang_th: float
    quant: float
    eps: float
    density_th: float
    n_bins: int
    max_grad: float
    def __init__(
        self,
        scale: float = 0.8,
        sigma_scale: float = 0.6,
        ang_th: float = 22.5,
        quant: float = 2.0,
        eps: float = 0.0,
        density_th: float = 0.7,
        n_bins: int = 1024,
        max_grad: float = 255.0,
    ) -> None: ...
    def load_lsd_library(self) -> ctypes.CDLL | None: ...
    def __call__(self, img: NDArray[Any]) -> NDArray[np.float64]:
        """Detects line segments in the provided image: one row x1, y1, x2, y2, width, p, -log10(NFA)."""
    def visualize_line_segment(
        self, image: NDArray[Any], lines: NDArray[Any], mode: Literal["overlay", "heatmap"] = "overlay"
    ) -> NDArray[Any]: ...

class BlobDetector:
    """OpenCV's simple blob detector, filtering by area and circularity."""

    detector: cv2.SimpleBlobDetector
    def __init__(self, min_circle_area: float, max_circle_area: float) -> None: ...
    def __call__(self, image: NDArray[Any]) -> Sequence[cv2.KeyPoint]: ...

def check_is_gray(image: Any) -> bool: ...
def align_img(
    im1: NDArray[Any],
    kp1: ArrayLike,
    im2_w: int = 128,
    im2: NDArray[Any] | None = None,
    kp2: ArrayLike | None = None,
) -> NDArray[Any]: ...
def rotate_image_around_center_with_theta(
    image: NDArray[Any], center: tuple[float, float], theta: float
) -> NDArray[Any]: ...
def binarize_image(image: NDArray[Any], upper_limit: float) -> NDArray[Any]: ...
def find_contours(img: NDArray[np.uint8]) -> Sequence[NDArray[np.int32]]: ...
def mask_from_contours(ref_img: NDArray[Any], contours: Sequence[NDArray[Any]]) -> NDArray[np.uint8]: ...
def get_foreground_mask(img: NDArray[np.uint8], margin: int = 0, convex: bool = False) -> NDArray[np.uint8]: ...
def load_image(path: str, mode: Literal["BGR", "grey"] = "BGR") -> NDArray[np.uint8] | None: ...
def save_image(path: str, image: NDArray[Any]) -> None: ...
def show_image(image: NDArray[Any] | list[NDArray[Any]], title: str | None = None) -> None: ...
def concatenate_two_image(img0: NDArray[Any], img1: NDArray[Any], axis: int) -> NDArray[Any]: ...
def crop_image(image: NDArray[Any], row_id: int, column_id: int, height: float, width: float) -> NDArray[Any]: ...
def overlay_heatmap_on_image(image: NDArray[Any], heatmap: NDArray[Any]) -> NDArray[np.uint8]: ...
def mahalanobis_distances(
    emb: NDArray[np.float32], mean: NDArray[np.float32], cov_inv: NDArray[np.float32]
) -> NDArray[np.float32]: ...
