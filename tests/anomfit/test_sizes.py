"""Sizes past what this platform's arithmetic or this machine's memory holds are refused before
anything is allocated: a ValueError when a size does not fit the platform's fixed-width sizes, a
MemoryError when the buffers could fit the address space but not the machine. Never a crash, a
wrapped size or an attempt to allocate. The inputs are stride-0 views of one float, which cost no
memory until something copies them."""

import sys

import numpy as np
import pytest
import torch

from korvane import anomfit

from reference.anomfit import embedding_concat as reference_concat

BITS64 = sys.maxsize > 2**32
TOO_BIG = "does not fit this platform's"
TOO_MUCH = "more than this machine's"


def flat(*shape):
    return torch.empty(1).fill_(0.5).expand(*shape)


def refused(past_64_bits):
    """What refuses a call: past 64 bits, its size; within them, the machine's memory (a 32-bit
    build already fails the size, or len() fails the batch count)."""
    if past_64_bits:
        return pytest.raises(ValueError, match=TOO_BIG)
    if BITS64:
        return pytest.raises(MemoryError, match=TOO_MUCH)
    return pytest.raises((ValueError, OverflowError))


@pytest.mark.parametrize("x, y, past_64_bits", [
    # A 2^31 x 2^31 map widened by a 1 x 1 one with channels near 2^31: P x C wraps 64 bits.
    (flat(1, 1, 2**31, 2**31), flat(1, 2**31 - 1, 1, 1), True),
    # Channels near 2^31 at 2 x 2, a batch of 2^14: 1 PiB of output.
    (flat(2**14, 2**31 - 1, 2, 2), flat(2**14, 3, 1, 1), False),
], ids=["output past 64 bits", "output of a PiB"])
def test_embedding_concat_refuses_outputs_that_cannot_be(x, y, past_64_bits):
    with refused(past_64_bits):
        anomfit.embedding_concat(x, y)


@pytest.mark.parametrize("shape, past_64_bits", [
    ((2, 2**31 - 1, 1), True),  # C x C doubles past 64 bits
    ((2**45, 8, 1), False),  # 2^45 vectors: 2 PiB to gather one position
], ids=["C near 2^31", "2^45 vectors"])
def test_calc_covinv_refuses_items_that_cannot_be(shape, past_64_bits):
    gen = anomfit.calc_covinv(flat(*shape), 1, 1, shape[1])
    with refused(past_64_bits):
        next(gen)


@pytest.mark.parametrize("shape, batching, past_64_bits", [
    ((2, 2**31 - 1, 1, 1), (None, None), True),  # P x C x C past 64 bits
    ((2, 2**10, 2**15, 2**15), (None, None), False),  # 2^30 positions of 1024 channels: 4 PiB out
    ((2**44, 4, 2, 2), (None, None), False),  # small outputs, but the batch's copy is 1 PiB
    ((2**44, 4, 2, 2), (2**43, 0), False),  # the same, batch by batch into the accumulators
], ids=["C near 2^31", "2^30 positions", "2^44 images held", "2^44 images folded"])
def test_statistics_refuse_sizes_that_cannot_be(shape, batching, past_64_bits):
    with refused(past_64_bits):
        anomfit._gaussian_stats(flat(*shape), *batching)


def test_stride_0_inputs_within_bounds_give_the_usual_results():
    x, y = flat(2, 3, 4, 4), flat(2, 5, 2, 2)
    assert torch.equal(anomfit.embedding_concat(x, y), reference_concat(x.contiguous(), y.contiguous()))
    # Every vector the same: zero covariance, so each inverse is that of the ridge alone.
    for item in anomfit.calc_covinv(flat(3, 4, 2), 1, 2, 4):
        np.testing.assert_allclose(item, 100 * np.identity(4), rtol=1e-12)
    mean, inv = anomfit._gaussian_stats(flat(3, 4, 2, 2), 1, 0)
    assert (mean == 0.5).all()
    np.testing.assert_allclose(inv, np.broadcast_to(100 * np.identity(4, np.float32), (4, 4, 4)), rtol=1e-6)
