"""Background removal for photographs of a part on a plain background.

``remove(img)`` is the background remover that ``korvane.image.get_foreground_mask`` builds its masks
from. It is a classical OpenCV method, not a learned matting model:

1. The background colour is estimated from a frame of pixels along the image border (the median in
   the Lab colour space, which is closer to perceived colour difference than BGR).
2. Each pixel's distance from that colour is thresholded with Otsu's method, giving a first
   foreground guess; the border frame is always background.
3. GrabCut refines the guess with colour models of foreground and background.

Limits, which follow from the method:

- The background must be plain (one colour, possibly with mild shading) and must show along every
  edge of the image. A part that touches the border loses the pixels of the border frame.
- A part whose colour matches the background is not separated from it, and neither is print on a
  part whose colour is close to the background's: such print comes out as a hole. Holes are not
  filled, since a part may really have one (a ring keeps its hole).
- Shadows that differ strongly from the background colour count as foreground.
- It is deterministic: OpenCV's global random generator, which GrabCut's clustering draws from, is
  reseeded with 0 on every call, so a caller relying on that generator's sequence will see it reset.
- Cost grows with the image area; images are processed at full resolution.
"""

import cv2
import numpy as np

__all__ = ["remove"]

# Width of the border frame taken as known background, as a fraction of the shorter side.
_BORDER_FRACTION = 0.02
_GRABCUT_ITERATIONS = 4


def remove(img):
    """Return ``img`` with its background set to 0.

    Parameters
    ----------
    img : ndarray
        H x W x 3 BGR photograph (8-bit) of a part on a plain background. H x W x 4 is accepted and
        its last channel ignored; an H x W grey image is treated as BGR with equal channels.

    Returns
    -------
    ndarray
        New H x W x 3 uint8 image: background pixels are 0 in every channel; foreground pixels keep
        their colour, raised to at least 1 per channel so that their grey value is above 0.

    Raises
    ------
    TypeError
        ``img`` is not a numpy array.
    ValueError
        ``img`` is not 2-D or 3-D with 3 or 4 channels, is smaller than 3 x 3, or is not 8-bit.
    """
    if not isinstance(img, np.ndarray):
        raise TypeError(f"img: expected a numpy.ndarray, got {type(img).__name__}")
    if img.dtype != np.uint8:
        raise ValueError(f"img: expected uint8 samples, got {img.dtype}")
    if img.ndim == 2:
        bgr = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    elif img.ndim == 3 and img.shape[2] in (3, 4):
        bgr = np.ascontiguousarray(img[:, :, :3])
    else:
        raise ValueError(f"img: expected H x W x 3 (or 4, or grey H x W), got shape {img.shape}")
    h, w = bgr.shape[:2]
    if h < 3 or w < 3:
        raise ValueError(f"img: expected at least 3 x 3 pixels, got {h} x {w}")

    border = max(1, int(round(min(h, w) * _BORDER_FRACTION)))
    frame = np.zeros((h, w), dtype=bool)
    frame[:border, :] = frame[-border:, :] = True
    frame[:, :border] = frame[:, -border:] = True

    lab = cv2.cvtColor(bgr, cv2.COLOR_BGR2LAB).astype(np.float32)
    background = np.median(lab[frame], axis=0)
    distance = np.linalg.norm(lab - background, axis=2)
    scaled = cv2.normalize(distance, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8)
    _, guess = cv2.threshold(scaled, 0, 1, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
    guess[frame] = 0

    if distance.max() < 1.0 or not guess.any():
        return np.zeros_like(bgr)  # nothing stands out from the background

    mask = np.where(guess > 0, cv2.GC_PR_FGD, cv2.GC_PR_BGD).astype(np.uint8)
    mask[frame] = cv2.GC_BGD
    bgd_model = np.zeros((1, 65), np.float64)
    fgd_model = np.zeros((1, 65), np.float64)
    cv2.setRNGSeed(0)
    try:
        cv2.grabCut(bgr, mask, None, bgd_model, fgd_model, _GRABCUT_ITERATIONS, cv2.GC_INIT_WITH_MASK)
        foreground = (mask == cv2.GC_FGD) | (mask == cv2.GC_PR_FGD)
    except cv2.error:
        # GrabCut needs samples of both classes for its colour models; the threshold stands alone then.
        foreground = guess > 0

    return np.where(foreground[:, :, None], np.maximum(bgr, 1), 0).astype(np.uint8)
