"""The scorer's per-position Mahalanobis distances: korvane.image.mahalanobis_distances against
numpy's batched float32 product, 32 b4 crops (P = 1024, C = 248), a step of 32 positions as the
scorer takes them. On one core of a PC numpy's BLAS (AVX2, FMA) wins and the scorer uses it; on
32-bit ARM the native call reads half of each symmetric matrix and wins (measured in the armhf root:
2.8x). Times are the best (and median) of interleaved repeats; `KORVANE_BENCH_CPUS=3` pins one core.
"""

import sys

import numpy as np

import timing
from korvane.image import mahalanobis_distances

P, N, C, STEP = 1024, 32, 248, 32
REPEATS = 15


def data():
    rng = np.random.default_rng(0)
    mean = rng.normal(size=(P, C)).astype(np.float32)
    emb = (mean[:, None] + rng.normal(size=(P, N, C))).astype(np.float32)
    m = rng.normal(size=(C, C))
    base = m @ m.T / C + 0.1 * np.eye(C)
    cov_inv = np.stack([base * (1 + 0.001 * p) for p in range(P)]).astype(np.float32)
    return emb, mean, cov_inv


def main():
    timing.header("numpy BLAS " + np.show_config(mode="dicts")["Build Dependencies"]["blas"]["name"])
    emb, mean, cov_inv = data()

    def blas():
        out = np.empty((P, N), np.float32)
        for s in range(0, P, STEP):
            d = emb[s:s + STEP] - mean[s:s + STEP, None, :]
            np.sqrt(np.maximum(np.sum(np.matmul(d, cov_inv[s:s + STEP]) * d, axis=2), 0), out=out[s:s + STEP])
        return out

    def native():
        out = np.empty((P, N), np.float32)
        for s in range(0, P, STEP):
            out[s:s + STEP] = mahalanobis_distances(emb[s:s + STEP], mean[s:s + STEP], cov_inv[s:s + STEP])
        return out

    d = emb.astype(np.float64) - mean[:, None]
    ref = np.sqrt(np.einsum("pnc,pcd,pnd->pn", d, cov_inv.astype(np.float64), d))
    errors = [float(np.max(np.abs(f() - ref) / ref)) for f in (native, blas)]
    ours, theirs = timing.compare([native, blas], repeat=REPEATS)
    print(f"b4, 32 crops: native {ours.best * 1e3:.1f} / {ours.median * 1e3:.1f} ms, numpy "
          f"{theirs.best * 1e3:.1f} / {theirs.median * 1e3:.1f} ms -> numpy / native "
          f"{theirs.best / ours.best:.2f}x (median {theirs.median / ours.median:.2f}x); largest relative "
          f"error against float64: native {errors[0]:.1e}, numpy {errors[1]:.1e}")
    return 0 if max(errors) < 1e-5 else 1


if __name__ == "__main__":
    sys.exit(main())
