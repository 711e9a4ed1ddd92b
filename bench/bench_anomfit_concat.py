"""embedding_concat on b4-like feature maps (N = 64; 32 channels at 32 x 32, 56 at 16 x 16, 160 at
8 x 8), joined as train joins them, against the unfold / fold formulation. Goal: 3x."""

import sys

import torch

import timing
from korvane.anomfit import embedding_concat
from reference import anomfit

REPEATS = 7


def main():
    timing.header(f"{torch.get_num_threads()} torch threads")
    g = torch.Generator().manual_seed(0)
    l1 = torch.randn(64, 32, 32, 32, generator=g)
    l2 = torch.randn(64, 56, 16, 16, generator=g)
    l3 = torch.randn(64, 160, 8, 8, generator=g)
    native = lambda: embedding_concat(embedding_concat(l1, l2), l3)  # noqa: E731
    base = lambda: anomfit.embedding_concat(anomfit.embedding_concat(l1, l2), l3)  # noqa: E731
    assert torch.equal(native(), base())
    t_native, t_base = timing.compare([native, base], repeat=REPEATS)
    ratio = t_base.median / t_native.median
    print(f"embedding_concat, b4-like N=64 -> {tuple(native().shape)}")
    print(f"native {t_native.median * 1e3:.1f} ms, unfold/fold {t_base.median * 1e3:.1f} ms (median of {REPEATS}, "
          f"best {t_native.best * 1e3:.1f} / {t_base.best * 1e3:.1f} ms), "
          f"ratio {ratio:.1f}x (goal 3x): {'goal met' if ratio >= 3 else 'GOAL MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
