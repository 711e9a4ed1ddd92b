"""The statistics stage of train (its private entry point), against NumPy's two-pass formulation."""

import numpy as np
import pytest
import torch

from korvane import anomfit
from reference.anomfit import statistics_float64 as numpy_stats


def embedding(n, c=12, h=3, w=5, offset=0.0, seed=0):
    g = torch.Generator().manual_seed(seed)
    base = torch.randn(n, c, h, w, generator=g)
    # Correlated channels, so the covariances are far from diagonal.
    mix = torch.randn(c, c, generator=g) / c**0.5
    return torch.einsum("nchw,dc->ndhw", base, mix) + base * 0.3 + offset


def assert_close(stats, ref, rtol=2e-5):
    mean, inv = stats
    assert mean.dtype == np.float32 and inv.dtype == np.float32
    assert mean.shape == ref[0].shape and inv.shape == ref[1].shape
    np.testing.assert_allclose(mean, ref[0], rtol=rtol, atol=1e-5)
    scale = np.abs(ref[1]).max()
    np.testing.assert_allclose(inv, ref[1], rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("batch_size, hold_limit", [
    (None, None),  # one batch, held: the two-pass path
    (4, None),  # several held batches
    (4, 0),  # every batch folded into the accumulators
    (1, 0),  # single images merged one by one
    (5, 3 * 5 * 12 * 15 * 4),  # held at first, then folded from the fourth batch on
    (7, 0),  # a short last batch
])
def test_statistics_equal_two_pass(batch_size, hold_limit):
    emb = embedding(23)
    assert_close(anomfit._gaussian_stats(emb, batch_size, hold_limit), numpy_stats(emb))


@pytest.mark.parametrize("hold_limit", [None, 0])
def test_merge_keeps_precision_far_from_zero(hold_limit):
    # Sums of squares would cancel catastrophically at this offset in double; pairwise merges do not.
    emb = embedding(40, c=6, offset=3.0e4, seed=4)
    mean, inv = anomfit._gaussian_stats(emb, 3, hold_limit)
    ref_mean, ref_inv = numpy_stats(emb)
    np.testing.assert_allclose(mean, ref_mean, rtol=1e-6)
    np.testing.assert_allclose(inv, ref_inv, rtol=1e-4, atol=1e-4 * np.abs(ref_inv).max())


def test_matrices_are_symmetric_inverses():
    emb = embedding(30, c=20, h=2, w=2, seed=7)
    _, inv = anomfit._gaussian_stats(emb, 8, 0)
    ev = emb.reshape(30, 20, -1).double().numpy()
    for p in range(4):
        assert np.array_equal(inv[p], inv[p].T)
        cov = np.cov(ev[:, :, p], rowvar=False) + 0.01 * np.identity(20)
        np.testing.assert_allclose(inv[p].astype(np.float64) @ cov, np.identity(20), atol=1e-4)


def test_same_on_one_thread_as_on_all():
    import os

    emb = embedding(9, c=8, h=4, w=6)
    mask = os.sched_getaffinity(0)
    many = anomfit._gaussian_stats(emb)
    try:
        os.sched_setaffinity(0, {min(mask)})
        one = anomfit._gaussian_stats(emb)
    finally:
        os.sched_setaffinity(0, mask)
    assert all(np.array_equal(a, b) for a, b in zip(many, one))


@pytest.mark.parametrize("emb, error", [
    (embedding(1), ValueError),  # one image: no covariance
    (embedding(5).double(), ValueError),
])
def test_bad_embeddings_raise(emb, error):
    with pytest.raises(error):
        anomfit._gaussian_stats(emb)


def test_non_finite_features_give_non_finite_matrices_as_numpy_does():
    emb = embedding(5)
    emb[0, :, 1, 2] = float("nan")
    mean, inv = anomfit._gaussian_stats(emb)
    p = 1 * 5 + 2
    assert np.isnan(mean[p]).all() and np.isnan(inv[p]).all()
    others = np.delete(np.arange(15), p)
    assert np.isfinite(inv[others]).all()
