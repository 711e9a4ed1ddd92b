"""mahalanobis_distances against a float64 NumPy formulation, on a memory map, and its input checks."""

import numpy as np
import pytest

from korvane.image import mahalanobis_distances


def statistics(rng, p, n, c):
    """Embeddings around their means and well-conditioned symmetric positive-definite inverses."""
    mean = rng.normal(size=(p, c)).astype(np.float32)
    emb = (mean[:, None, :] + rng.normal(size=(p, n, c))).astype(np.float32)
    m = rng.normal(size=(p, c, c))
    cov_inv = (m @ m.transpose(0, 2, 1) / c + 0.1 * np.eye(c)).astype(np.float32)
    return emb, mean, cov_inv


def reference(emb, mean, cov_inv):
    d = emb.astype(np.float64) - mean.astype(np.float64)[:, None, :]
    q = np.sum(np.matmul(d, cov_inv.astype(np.float64)) * d, axis=2)
    return np.sqrt(np.maximum(q, 0))


@pytest.mark.parametrize("p, n, c", [(5, 7, 1), (3, 1, 9), (0, 4, 6), (4, 0, 5), (37, 6, 33), (9, 5, 248)])
def test_matches_float64_reference(p, n, c):
    emb, mean, cov_inv = statistics(np.random.default_rng(p * 1000 + n * 10 + c), p, n, c)
    out = mahalanobis_distances(emb, mean, cov_inv)
    assert out.dtype == np.float32 and out.shape == (p, n)
    np.testing.assert_allclose(out, reference(emb, mean, cov_inv), rtol=1e-5, atol=0)


def test_reads_only_the_upper_triangle():
    # Garbage below the diagonal must not change the result: the lower triangle is never read.
    emb, mean, cov_inv = statistics(np.random.default_rng(1), 6, 5, 17)
    want = mahalanobis_distances(emb, mean, cov_inv)
    spoiled = cov_inv.copy()
    below = np.tril(np.ones((17, 17), bool), -1)
    spoiled[:, below] = np.nan
    np.testing.assert_array_equal(mahalanobis_distances(emb, mean, spoiled), want)


def test_indefinite_form_gives_zero_not_nan():
    emb = np.ones((1, 1, 2), np.float32)
    out = mahalanobis_distances(emb, np.zeros((1, 2), np.float32), -np.eye(2, dtype=np.float32)[None])
    assert out.tolist() == [[0.0]]


def test_read_only_memmap_slice(tmp_path):
    emb, mean, cov_inv = statistics(np.random.default_rng(2), 40, 3, 12)
    np.save(tmp_path / "cov_inv.npy", cov_inv)
    mapped = np.load(tmp_path / "cov_inv.npy", mmap_mode="r")
    assert not mapped.flags.writeable
    out = mahalanobis_distances(emb[8:24], mean[8:24], mapped[8:24])
    np.testing.assert_allclose(out, reference(emb[8:24], mean[8:24], cov_inv[8:24]), rtol=1e-5, atol=0)


def test_many_positions_split_over_threads_agree_with_one_by_one():
    emb, mean, cov_inv = statistics(np.random.default_rng(3), 64, 8, 40)
    whole = mahalanobis_distances(emb, mean, cov_inv)
    single = np.concatenate([mahalanobis_distances(emb[i:i + 1], mean[i:i + 1], cov_inv[i:i + 1]) for i in range(64)])
    np.testing.assert_array_equal(whole, single)


_E, _M, _A = statistics(np.random.default_rng(4), 3, 2, 4)


@pytest.mark.parametrize("args, error, match", [
    ((_E.tolist(), _M, _A), TypeError, "emb must be a numpy.ndarray, not list"),
    ((_E, None, _A), TypeError, "mean must be a numpy.ndarray, not NoneType"),
    ((_E.astype(np.float64), _M, _A), TypeError, "emb must be float32, not float64"),
    ((_E, _M, _A.astype(np.float16)), TypeError, "cov_inv must be float32, not float16"),
    ((_E, _M, _A.astype(">f4")), TypeError, "cov_inv must be float32"),
    ((_E, _M.astype(np.int32), _A), TypeError, "mean must be float32, not int32"),
    ((_E[0], _M, _A), ValueError, "emb must have 3 dimensions, not 2"),
    ((_E, _M[None], _A), ValueError, "mean must have 2 dimensions, not 3"),
    ((_E, _M, _A[0]), ValueError, "cov_inv must have 3 dimensions, not 2"),
    ((_E, _M[:2], _A), ValueError, r"mean must be P x C = \(3, 4\) for emb \(3, 2, 4\), not \(2, 4\)"),
    ((_E, np.ascontiguousarray(_M[:, :3]), _A), ValueError, "mean must be P x C"),
    ((_E, _M, np.ascontiguousarray(_A[:, :3])), ValueError, r"cov_inv must be P x C x C = \(3, 4, 4\) for emb \(3, 2, 4\), not \(3, 3, 4\)"),
    ((_E, _M, _A[1:]), ValueError, "cov_inv must be P x C x C"),
    ((_E.transpose(1, 0, 2), _M, _A), ValueError, "emb must be C-contiguous"),
    ((_E, _M, _A.transpose(0, 2, 1)), ValueError, "cov_inv must be C-contiguous"),
    ((_E, np.asfortranarray(np.repeat(_M, 2, axis=1))[:, ::2], _A), ValueError, "mean must be C-contiguous"),
])
def test_bad_input_is_refused(args, error, match):
    with pytest.raises(error, match=match):
        mahalanobis_distances(*args)
