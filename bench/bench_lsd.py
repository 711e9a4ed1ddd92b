"""Line segment detection speed.

1. korvane's native detector (lsdGet, called directly through ctypes on a prepared buffer) against
   OpenCV's LSD (standard refinement, same scale and thresholds), one thread each, on a 512 x 512
   photograph and a 1920 x 1080 one. Goal: ours at least 1.5x faster.
2. The whole LineSegmentDetector call against that bare native detection at 512 x 512 (goal: at
   most 15 % overhead), and against the same call written step by step in Python (reference.lsd).

Photographs come from scikit-image's bundled samples; nothing is downloaded. Times are the best of
interleaved repeats, so other load on the machine affects both sides alike.
"""

import ctypes
import os
import sys
import tempfile

import cv2
import numpy as np

import timing
from korvane.image import LineSegmentDetector
from reference import lsd

REPEATS = 25


def photographs():
    wide = cv2.resize(lsd.PHOTOGRAPHS["rocket"]()[20:380], (1920, 1080), interpolation=cv2.INTER_CUBIC)
    return {"camera 512x512": lsd.PHOTOGRAPHS["camera"](), "rocket 1920x1080": wide}


def native_call(lsdlib, img, path):
    """The bare native detection: lsdGet on a ready buffer, writing its result file."""
    buf = np.ascontiguousarray(img, dtype=np.float64)
    ptr = buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    rows, cols = img.shape
    args = (ptr, ctypes.c_int(rows), ctypes.c_int(cols), path, ctypes.c_double(0.8), ctypes.c_double(0.6),
            ctypes.c_double(22.5), ctypes.c_double(2.0), ctypes.c_double(0.0), ctypes.c_double(0.7),
            ctypes.c_int(1024), ctypes.c_double(255.0))
    return lambda: lsdlib.lsdGet(*args)


def ms(figures):
    return f"{figures.best * 1e3:.2f} / {figures.median * 1e3:.2f}"


def main():
    cv2.setNumThreads(1)
    det = LineSegmentDetector()
    peer = lsd.opencv_peer()
    out = os.path.join(tempfile.gettempdir(), f"bench-lsd-{os.getpid()}.txt").encode()
    timing.header(f"cv2 {cv2.__version__}, cv2 threads {cv2.getNumThreads()}; liblsd is single-threaded")
    print("1. native detection vs OpenCV LSD (ms, best / median)")
    images = photographs()
    for name, img in images.items():
        ours, theirs = timing.compare([native_call(det.lsdlib, img, out), lambda: peer.detect(img)], repeat=REPEATS)
        print(f"   {name}: liblsd {ms(ours)}, cv2 {ms(theirs)}  -> speed-up {theirs.best / ours.best:.2f}x "
              f"(median {theirs.median / ours.median:.2f}x, goal >= 1.5x)")
    os.remove(out)

    print("2. LineSegmentDetector call vs bare native detection (ms, best / median)")
    for name, img in images.items():
        bare, call, py = timing.compare([native_call(det.lsdlib, img, out), lambda: det(img),
                                         lambda: lsd.detect_python(det.lsdlib, img)], repeat=REPEATS)
        print(f"   {name}: native {ms(bare)}, call {ms(call)} -> overhead {100 * (call.best / bare.best - 1):+.1f} % "
              f"(median {100 * (call.median / bare.median - 1):+.1f} %, goal <= 15 % at 512x512); "
              f"Python-ctypes formulation {py.best * 1e3:.2f} ms ({py.best / call.best:.1f}x slower)")
    os.remove(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
