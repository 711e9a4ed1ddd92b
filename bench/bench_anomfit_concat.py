"""embedding_concat on b4-like feature maps (N = 64; 32 channels at 32 x 32, 56 at 16 x 16, 160 at
8 x 8), joined as train joins them, against the unfold / fold formulation. Goal: 3x."""

import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import anomfit_baseline  # noqa: E402
from korvane.anomfit import embedding_concat  # noqa: E402


def best_of(fn, repeats=7):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    g = torch.Generator().manual_seed(0)
    l1 = torch.randn(64, 32, 32, 32, generator=g)
    l2 = torch.randn(64, 56, 16, 16, generator=g)
    l3 = torch.randn(64, 160, 8, 8, generator=g)
    native = lambda: embedding_concat(embedding_concat(l1, l2), l3)  # noqa: E731
    base = lambda: anomfit_baseline.embedding_concat(anomfit_baseline.embedding_concat(l1, l2), l3)  # noqa: E731
    assert torch.equal(native(), base())
    t_native, t_base = best_of(native), best_of(base)
    ratio = t_base / t_native
    print(f"embedding_concat, b4-like N=64 -> {tuple(native().shape)}, {torch.get_num_threads()} torch threads")
    print(f"native {t_native * 1e3:.1f} ms, unfold/fold {t_base * 1e3:.1f} ms (median of 7), "
          f"ratio {ratio:.1f}x (goal 3x): {'goal met' if ratio >= 3 else 'GOAL MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
