"""Native work of the image module lets other Python threads run, and calls on separate objects
from several threads give what they give one at a time."""

import glob
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from korvane.image import LineSegmentDetector, align_img, binarize_image
from reference.threads import share_of_free_running


def lined(seed, size=96):
    """A grey image with a few bright bars at places that depend on seed."""
    rng = np.random.default_rng(seed)
    img = rng.integers(0, 30, (size, size)).astype(np.uint8)
    for _ in range(4):
        r, c = rng.integers(5, size - 30, 2)
        img[r:r + 3, c:c + 25] = 220
        img[r:r + 25, c:c + 3] = 200
    return img


@pytest.mark.parametrize("work", ["binarize", "lsd"])
def test_native_work_lets_python_threads_run(work):
    if work == "binarize":
        image = np.random.default_rng(0).integers(0, 256, (6000, 6000), dtype=np.uint8)
        fn = lambda: binarize_image(image, 100)  # noqa: E731
    else:
        image = np.tile(lined(1, 200), (8, 8))
        det = LineSegmentDetector()
        fn = lambda: det(image)  # noqa: E731
    assert share_of_free_running(fn) > 0.1


def run_together(fns, repeats=3):
    """Every fn called `repeats` times, all from a pool of threads, results in order of fns."""
    with ThreadPoolExecutor(len(fns)) as pool:
        futures = [[pool.submit(fn) for fn in fns] for _ in range(repeats)]
        return [[f.result() for f in row] for row in futures]


def test_binarize_on_separate_arrays_from_many_threads():
    rng = np.random.default_rng(2)
    sources = [rng.random((700, 900), dtype=np.float32) * 255 for _ in range(6)]
    alone = [binarize_image(s.copy(), 128) for s in sources]
    for row in run_together([lambda s=s: binarize_image(s.copy(), 128) for s in sources]):
        for got, want in zip(row, alone):
            np.testing.assert_array_equal(got, want)


def test_align_on_separate_images_from_many_threads():
    rng = np.random.default_rng(3)
    photos = [rng.integers(0, 256, (300, 300, 3), dtype=np.uint8) for _ in range(6)]
    kps = [np.array([[10, 12], [250, 20], [240, 260], [15, 240]], float) + i for i in range(6)]
    alone = [align_img(p, k, 200) for p, k in zip(photos, kps)]
    for row in run_together([lambda p=p, k=k: align_img(p, k, 200) for p, k in zip(photos, kps)]):
        for got, want in zip(row, alone):
            np.testing.assert_array_equal(got, want)


def test_line_segments_from_many_threads_never_mix(tmp_path, monkeypatch):
    # Each thread its own detector and image: a result file read by the wrong call would show up as
    # another image's segments.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    images = [lined(seed) for seed in range(8)]
    detectors = [LineSegmentDetector() for _ in images]
    alone = [d(img) for d, img in zip(detectors, images)]
    assert len({a.tobytes() for a in alone}) == len(images) and all(len(a) for a in alone)
    for row in run_together([lambda d=d, img=img: d(img) for d, img in zip(detectors, images)], repeats=4):
        for got, want in zip(row, alone):
            np.testing.assert_array_equal(got, want)
    assert glob.glob(os.path.join(str(tmp_path), "pylsd-*")) == []
