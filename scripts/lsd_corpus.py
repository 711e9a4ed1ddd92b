"""Digests of the line segment detector's output on a fixed corpus, to show that a change to liblsd
or to its binding leaves every result byte for byte as it was.

For each case (scikit-image's photographs, a 1920 x 1080 one, drawn shapes, noise, flat and tiny
images, each at several parameter sets) it writes the SHA-256 of the result file lsdGet writes and
of the array LineSegmentDetector returns, on one CPU and on all of the process's CPUs.

Run:  .venv/bin/python scripts/lsd_corpus.py > digests.txt
      .venv/bin/python scripts/lsd_corpus.py --check digests.txt   (exit 1 on any difference)
"""

import argparse
import ctypes
import hashlib
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from korvane.image import LineSegmentDetector  # noqa: E402
from reference import lsd  # noqa: E402

PARAMETERS = {
    "default": {},
    "scale1": {"scale": 1.0},
    "scale0.5": {"scale": 0.5, "sigma_scale": 1.0},
    "ang45-quant0": {"ang_th": 45.0, "quant": 0.0},
    "eps1-density0": {"eps": 1.0, "density_th": 0.0},
    "bins16-grad100": {"n_bins": 16, "max_grad": 100.0},
}
ORDER = ("scale", "sigma_scale", "ang_th", "quant", "eps", "density_th", "n_bins", "max_grad")
DEFAULTS = dict(scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0, density_th=0.7, n_bins=1024,
                max_grad=255.0)


def images():
    for name, make in lsd.PHOTOGRAPHS.items():
        yield name, make()
    yield "1080p", lsd.full_hd()
    yield "shapes", lsd.shapes_image()
    yield "rectangle", lsd.filled_rectangle()
    yield "step", lsd.vertical_step()
    rng = np.random.default_rng(7)
    yield "noise", rng.integers(0, 256, (240, 320)).astype(np.uint8)
    yield "noise-float", rng.normal(128, 40, (150, 200))
    yield "flat", np.full((64, 64), 77, np.uint8)
    yield "tiny", np.array([[0, 255], [255, 0]], np.uint8)


def file_digest(lib, img, params, folder):
    p = {**DEFAULTS, **params}
    buf = np.ascontiguousarray(img, dtype=np.float64)
    rows, cols = buf.shape
    path = os.path.join(folder, "out.txt")
    ptr = buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    rc = lib.lsdGet(ptr, ctypes.c_int(rows), ctypes.c_int(cols), path.encode(),
                    *[ctypes.c_int(p[k]) if k == "n_bins" else ctypes.c_double(p[k]) for k in ORDER])
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return f"rc={rc} " + hashlib.sha256(data).hexdigest()


def digests():
    cpus = sorted(os.sched_getaffinity(0))
    lib = LineSegmentDetector().load_lsd_library()
    with tempfile.TemporaryDirectory() as folder:
        for name, img in images():
            for pname, params in PARAMETERS.items():
                det = LineSegmentDetector(**params)
                for label, mask in (("1cpu", cpus[:1]), ("all", cpus)):
                    os.sched_setaffinity(0, mask)
                    out = np.ascontiguousarray(det(img))
                    arr = hashlib.sha256(str(out.shape).encode() + out.tobytes()).hexdigest()
                    yield f"{name}/{pname}/{label}", f"{file_digest(lib, img, params, folder)} {arr}"
        os.sched_setaffinity(0, cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", type=Path)
    args = ap.parse_args()
    if args.check is None:
        for key, value in digests():
            print(key, value)
        return 0
    expected = dict(line.split(" ", 1) for line in args.check.read_text().splitlines())
    differ = 0
    for key, value in digests():
        if expected.pop(key, None) != value:
            print("differs:", key)
            differ += 1
    for key in expected:
        print("missing:", key)
    print(f"{differ + len(expected)} differences")
    return 1 if differ or expected else 0


if __name__ == "__main__":
    sys.exit(main())
