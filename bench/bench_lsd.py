"""Line segment detection speed.

1. korvane's native detector (lsdGet, called directly through ctypes on a prepared buffer) against
   OpenCV's LSD (standard refinement, same scale and thresholds), one thread each, on a 512 x 512
   photograph and a 1920 x 1080 one. Goal: ours at least 1.5x faster.
2. The whole LineSegmentDetector call against that bare native detection at 512 x 512 (goal: at
   most 15 % overhead), and against the same call written step by step in Python (lsd_baseline).

Photographs come from scikit-image's bundled samples; nothing is downloaded. Times are the best of
interleaved repeats, so other load on the machine affects both sides alike.
"""

import ctypes
import os
import pathlib
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np
import skimage.data

from korvane.image import LineSegmentDetector

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from lsd_baseline import detect_python  # noqa: E402

REPEATS = 25


def photographs():
    camera = skimage.data.camera()  # 512 x 512 grey
    rocket = cv2.cvtColor(skimage.data.rocket(), cv2.COLOR_RGB2GRAY)  # 427 x 640
    wide = cv2.resize(rocket[20:380], (1920, 1080), interpolation=cv2.INTER_CUBIC)
    return {"camera 512x512": camera, "rocket 1920x1080": wide}


def native_call(lsdlib, img, path):
    """The bare native detection: lsdGet on a ready buffer, writing its result file."""
    buf = np.ascontiguousarray(img, dtype=np.float64)
    ptr = buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    rows, cols = img.shape
    args = (ptr, ctypes.c_int(rows), ctypes.c_int(cols), path, ctypes.c_double(0.8), ctypes.c_double(0.6),
            ctypes.c_double(22.5), ctypes.c_double(2.0), ctypes.c_double(0.0), ctypes.c_double(0.7),
            ctypes.c_int(1024), ctypes.c_double(255.0))
    return lambda: lsdlib.lsdGet(*args)


def best_of(fns, repeats=REPEATS):
    """Runs the functions interleaved; returns each one's best and median time in ms."""
    times = [[] for _ in fns]
    for f in fns:
        f()  # warm up
    for _ in range(repeats):
        for i, f in enumerate(fns):
            t = time.perf_counter()
            f()
            times[i].append((time.perf_counter() - t) * 1e3)
    return [(min(t), statistics.median(t)) for t in times]


def main():
    cv2.setNumThreads(1)
    det = LineSegmentDetector()
    peer = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD, scale=0.8, sigma_scale=0.6, quant=2.0,
                                         ang_th=22.5, log_eps=0.0, density_th=0.7, n_bins=1024)
    out = os.path.join(tempfile.gettempdir(), f"bench-lsd-{os.getpid()}.txt").encode()
    print(f"cv2 {cv2.__version__}, cv2 threads {cv2.getNumThreads()}; liblsd is single-threaded")
    print("1. native detection vs OpenCV LSD (ms, best / median)")
    images = photographs()
    for name, img in images.items():
        (ours, ours_med), (theirs, theirs_med) = best_of([native_call(det.lsdlib, img, out),
                                                          lambda: peer.detect(img)])
        print(f"   {name}: liblsd {ours:.2f} / {ours_med:.2f}, cv2 {theirs:.2f} / {theirs_med:.2f}"
              f"  -> speed-up {theirs / ours:.2f}x (median {theirs_med / ours_med:.2f}x, goal >= 1.5x)")
    os.remove(out)

    print("2. LineSegmentDetector call vs bare native detection (ms, best / median)")
    for name, img in images.items():
        (bare, bare_med), (call, call_med), (py, py_med) = best_of(
            [native_call(det.lsdlib, img, out), lambda: det(img), lambda: detect_python(det.lsdlib, img)])
        print(f"   {name}: native {bare:.2f} / {bare_med:.2f}, call {call:.2f} / {call_med:.2f}"
              f" -> overhead {100 * (call / bare - 1):+.1f} % (median {100 * (call_med / bare_med - 1):+.1f} %,"
              f" goal <= 15 % at 512x512); Python-ctypes formulation {py:.2f} ms ({py / call:.1f}x slower)")
    os.remove(out)


if __name__ == "__main__":
    main()
