"""Shared fixtures of the line segment detector tests: small synthetic images and a private
temporary directory for the detector's result files."""

import tempfile

import numpy as np
import pytest


@pytest.fixture
def result_dir(tmp_path, monkeypatch):
    """Sends NamedTemporaryFile (and so every result file) into an empty folder of its own."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def result_files(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("pylsd-") and p.name.endswith(".ntl.txt"))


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
    import cv2

    rng = np.random.default_rng(seed)
    img = np.full(size, 90, np.uint8)
    cv2.fillConvexPoly(img, np.array([[40, 40], [200, 60], [180, 170], [60, 150]]) * 4, 200, cv2.LINE_AA, 2)
    cv2.rectangle(img, (260, 40), (440, 150), 30, -1)
    cv2.fillConvexPoly(img, np.array([[300, 200], [450, 240], [380, 330]]) * 4, 230, cv2.LINE_AA, 2)
    for i, x in enumerate(range(40, 240, 40)):
        cv2.line(img, (x, 200), (x + 60, 330), 10 + 40 * (i % 2), 5, cv2.LINE_AA)
    noise = rng.normal(0, 2, size)
    return np.clip(img + noise, 0, 255).astype(np.uint8)
