"""The line segment detector: its call written step by step in Python with ctypes, OpenCV's detector
as an independent peer and the measure of agreement with it, and the images both are run on."""

import ctypes
import os
from tempfile import NamedTemporaryFile

import cv2
import numpy as np

# Every result file the detector writes is named so; a test finds leftovers by these.
RESULT_PREFIX, RESULT_SUFFIX = "pylsd-", ".ntl.txt"


def detect_python(lsdlib, img, scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0,
                  density_th=0.7, n_bins=1024, max_grad=255.0):
    """The detection call: tolist, a ctypes array, the result file parsed with str.split."""
    rows, cols = img.shape
    lens = rows * cols
    samples = img.reshape(1, rows * cols).tolist()[0]
    buffer = (ctypes.c_double * lens)(*samples)
    tmp = NamedTemporaryFile(prefix=RESULT_PREFIX, suffix=RESULT_SUFFIX, delete=False)
    name = tmp.name
    tmp.close()
    lsdlib.lsdGet(buffer, ctypes.c_int(rows), ctypes.c_int(cols), name.encode("utf-8"),
                  ctypes.c_double(scale), ctypes.c_double(sigma_scale), ctypes.c_double(ang_th),
                  ctypes.c_double(quant), ctypes.c_double(eps), ctypes.c_double(density_th),
                  ctypes.c_int(n_bins), ctypes.c_double(max_grad))
    with open(name, "r") as f:
        tokens = f.read().strip().split(" ")
    count, dim = int(tokens[0]), int(tokens[1])
    values = np.array([float(t) for t in tokens[2:]], dtype=np.float64).reshape(count, dim)
    os.remove(name)
    return values


def result_files(folder):
    """The detector's result files in folder, by name."""
    return sorted(p.name for p in folder.iterdir()
                  if p.name.startswith(RESULT_PREFIX) and p.name.endswith(RESULT_SUFFIX))


# --- OpenCV's detector as a peer -------------------------------------------------------------


def opencv_peer(scale=0.8):
    """OpenCV's detector with the standard refinement and our default thresholds."""
    return cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD, scale=scale, sigma_scale=0.6, quant=2.0,
                                         ang_th=22.5, log_eps=0.0, density_th=0.7, n_bins=1024)


def opencv_segments(peer, img):
    """The peer's segments as rows x1, y1, x2, y2 in float64 (no rows when it finds none)."""
    found = peer.detect(img)[0]
    return np.zeros((0, 4)) if found is None else found.reshape(-1, 4).astype(np.float64)


def long_segments(lines, min_length=10.0):
    return lines[np.hypot(lines[:, 2] - lines[:, 0], lines[:, 3] - lines[:, 1]) > min_length]


def matched(ours, theirs, min_length=10.0, tol=2.0):
    """For each segment of `ours` longer than min_length: are both end points within tol of some
    segment of `theirs`, in either direction?"""
    a = long_segments(ours, min_length)
    q1, q2 = a[:, None, 0:2], a[:, None, 2:4]
    p1, p2 = theirs[None, :, 0:2], theirs[None, :, 2:4]
    same = np.maximum(np.linalg.norm(q1 - p1, axis=2), np.linalg.norm(q2 - p2, axis=2))
    swapped = np.maximum(np.linalg.norm(q1 - p2, axis=2), np.linalg.norm(q2 - p1, axis=2))
    return (np.minimum(same, swapped) <= tol).any(axis=1)


def matched_fraction(ours, theirs, min_length=10.0, tol=2.0):
    """The share of our long segments that `theirs` has too (1 when we have none)."""
    hits = matched(ours, theirs, min_length, tol)
    return float(hits.mean()) if len(hits) else 1.0


# --- Images -----------------------------------------------------------------------------------


def _sample(name, index=None):
    import skimage.data  # bundled with scikit-image; nothing is downloaded

    img = getattr(skimage.data, name)()
    if index is not None:
        img = img[index]
    return img if img.ndim == 2 else cv2.cvtColor(img, cv2.COLOR_RGB2GRAY)


# scikit-image's sample photographs in grey, each made when asked for.
PHOTOGRAPHS = {name: (lambda name=name: _sample(name))
               for name in ["camera", "brick", "coins", "text", "page", "moon", "grass", "gravel", "cell",
                            "astronaut", "chelsea", "coffee", "rocket"]}
PHOTOGRAPHS["motorcycle"] = lambda: _sample("stereo_motorcycle", 0)


def full_hd():
    """A 1920 x 1080 photograph: the rocket, cropped and upscaled."""
    return cv2.resize(PHOTOGRAPHS["rocket"]()[20:380], (1920, 1080), interpolation=cv2.INTER_CUBIC)


def vertical_step(rows=48, cols=64, low=0, high=255, at=32):
    img = np.full((rows, cols), low, np.float64)
    img[:, at:] = high
    return img


def filled_rectangle():
    img = np.full((80, 100), 50, np.uint8)
    img[20:60, 20:80] = 200
    return img


def shapes_image(size=(360, 480), seed=3):
    """Anti-aliased polygons and thick lines on a mildly noisy background, for comparing detectors."""
    rng = np.random.default_rng(seed)
    img = np.full(size, 90, np.uint8)
    cv2.fillConvexPoly(img, np.array([[40, 40], [200, 60], [180, 170], [60, 150]]) * 4, 200, cv2.LINE_AA, 2)
    cv2.rectangle(img, (260, 40), (440, 150), 30, -1)
    cv2.fillConvexPoly(img, np.array([[300, 200], [450, 240], [380, 330]]) * 4, 230, cv2.LINE_AA, 2)
    for i, x in enumerate(range(40, 240, 40)):
        cv2.line(img, (x, 200), (x + 60, 330), 10 + 40 * (i % 2), 5, cv2.LINE_AA)
    noise = rng.normal(0, 2, size)
    return np.clip(img + noise, 0, 255).astype(np.uint8)
