import inspect

import numpy as np
import pytest
import torch

from korvane.anomfit import calc_covinv, embedding_concat
from reference.anomfit import embedding_concat as reference_concat


def maps(b, c1, h1, w1, c2, h2, w2, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(b, c1, h1, w1, generator=g), torch.randn(b, c2, h2, w2, generator=g)


@pytest.mark.parametrize("shape", [(2, 3, 4, 4, 5, 4, 4), (2, 3, 8, 8, 4, 4, 4), (3, 24, 16, 16, 40, 4, 4),
                                   (1, 2, 12, 6, 3, 6, 3), (64, 32, 32, 32, 56, 16, 16)])
def test_native_result_equals_unfold_fold(shape):
    x, y = maps(*shape)
    z = embedding_concat(x, y)
    ref = reference_concat(x, y)
    assert z.dtype == torch.float32 and z.is_contiguous()
    assert torch.equal(z, ref)


def test_small_case_by_hand():
    x = torch.arange(16, dtype=torch.float32).view(1, 1, 4, 4)
    y = torch.tensor([[[[10.0, 20.0], [30.0, 40.0]]]])
    z = embedding_concat(x, y)
    assert torch.equal(z[0, 0], x[0, 0])
    assert z[0, 1, :2, :2].eq(10).all() and z[0, 1, 2:, 2:].eq(40).all() and z[0, 1, :2, 2:].eq(20).all()
    assert torch.equal(embedding_concat(x, x), torch.cat([x, x], 1))


@pytest.mark.parametrize("convert", [
    lambda t: t.double(),
    lambda t: t.requires_grad_(),
    lambda t: t.transpose(2, 3),  # not contiguous: native after a copy
    lambda t: t[:, :, ::1, :].contiguous(memory_format=torch.channels_last),
], ids=["float64", "grad", "transposed", "channels_last"])
def test_other_tensors_give_the_same_values(convert):
    x, y = maps(2, 3, 8, 8, 4, 4, 4, seed=5)
    xc, yc = convert(x.clone()), convert(y.clone())
    z = embedding_concat(xc, yc)
    assert z.dtype == torch.float32
    assert torch.equal(z.detach(), reference_concat(xc.detach().float(), yc.detach().float()))


def test_three_levels_join_in_order():
    g = torch.Generator().manual_seed(2)
    l1, l2, l3 = (torch.randn(2, c, s, s, generator=g) for c, s in ((24, 16), (40, 8), (112, 4)))
    z = embedding_concat(embedding_concat(l1, l2), l3)
    assert z.shape == (2, 176, 16, 16)
    assert torch.equal(z[:, :24], l1)
    assert torch.equal(z[:, 24:64, 5, 7], l2[:, :, 2, 3])
    assert torch.equal(z[:, 64:, 5, 7], l3[:, :, 1, 1])


def test_rows_no_patch_covers_stay_zero():
    x, y = maps(1, 2, 5, 4, 3, 2, 2)
    z = embedding_concat(x, y)
    assert torch.equal(z, reference_concat(x, y))
    assert not z[:, :, 4].any()


@pytest.mark.parametrize("x_shape, y_shape", [((1, 2, 2, 2), (1, 2, 4, 4)), ((2, 2, 4, 4), (3, 2, 2, 2)),
                                              ((1, 2, 6, 4), (1, 2, 3, 3))])
def test_mismatched_maps_fail_as_torch_does(x_shape, y_shape):
    x, y = torch.zeros(x_shape), torch.zeros(y_shape)
    with pytest.raises(RuntimeError):
        reference_concat(x, y)
    with pytest.raises(RuntimeError):
        embedding_concat(x, y)


def reference_covinv(ev, p, C):
    return np.linalg.inv(np.cov(ev[:, :, p].numpy(), rowvar=False) + 0.01 * np.identity(C))


@pytest.mark.parametrize("make", [
    lambda: torch.randn(12, 5, 6, generator=torch.Generator().manual_seed(0)),
    lambda: torch.randn(5, 12, 6, generator=torch.Generator().manual_seed(1)).permute(1, 0, 2),
    lambda: torch.randn(12, 5, 6, generator=torch.Generator().manual_seed(2)).double(),
], ids=["float32", "strided", "float64"])
def test_calc_covinv_matches_numpy(make):
    ev = make()
    gen = calc_covinv(ev, 2, 3, 5)
    assert inspect.isgenerator(gen)
    items = list(gen)
    assert len(items) == 6
    for p, item in enumerate(items):
        ref = reference_covinv(ev, p, 5)
        assert item.dtype == np.float64 and item.shape == (5, 5)
        np.testing.assert_allclose(item, ref, rtol=1e-10, atol=1e-12)
        cov = np.cov(ev[:, :, p].numpy(), rowvar=False) + 0.01 * np.identity(5)
        np.testing.assert_allclose(item @ cov, np.identity(5), atol=1e-9)


def test_calc_covinv_is_lazy():
    gen = calc_covinv("not a tensor", None, None, None)  # nothing is read yet
    with pytest.raises(TypeError):
        next(gen)
    ev = torch.randn(4, 3, 4)
    gen = calc_covinv(ev, 1, 2, 3)
    assert next(gen).shape == (3, 3) and next(gen).shape == (3, 3)
    with pytest.raises(StopIteration):
        next(gen)


def test_calc_covinv_of_one_vector_is_not_finite():
    gen = calc_covinv(torch.randn(1, 3, 2), 1, 2, 3)
    with pytest.warns(RuntimeWarning):
        item = next(gen)
    assert not np.isfinite(item).all()


def test_calc_covinv_past_the_positions_fails_like_indexing():
    with pytest.raises(IndexError):
        list(calc_covinv(torch.randn(4, 3, 2), 3, 1, 3))


def test_calc_covinv_of_a_tensor_tracking_gradients_fails_as_numpy_does():
    gen = calc_covinv(torch.randn(4, 3, 2, requires_grad=True), 1, 2, 3)
    with pytest.raises(RuntimeError, match="requires grad"):
        next(gen)
