"""The detection call written step by step in Python with ctypes: tolist, a ctypes array, the
result file parsed with str.split. The benchmark compares korvane's native call against it."""

import ctypes
import os
from tempfile import NamedTemporaryFile

import numpy as np


def detect_python(lsdlib, img, scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0,
                  density_th=0.7, n_bins=1024, max_grad=255.0):
    rows, cols = img.shape
    lens = rows * cols
    samples = img.reshape(1, rows * cols).tolist()[0]
    buffer = (ctypes.c_double * lens)(*samples)
    tmp = NamedTemporaryFile(prefix="pylsd-", suffix=".ntl.txt", delete=False)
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
