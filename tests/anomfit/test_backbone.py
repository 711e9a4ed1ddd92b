import types

import pytest
import torch
from efficientnet_pytorch import EfficientNet

from korvane import anomfit

DOC = " Returns list of the feature at each level of the EfficientNet "


@pytest.fixture(scope="module")
def batch():
    return torch.randn(2, 3, 64, 64, generator=torch.Generator().manual_seed(1))


def test_class_derives_from_the_package_and_loads_through_it(b0):
    cls = anomfit.EfficientNetModified
    assert issubclass(cls, EfficientNet) and cls.__module__ == "korvane.anomfit"
    assert type(b0) is cls
    assert cls.extract_features.__doc__ == DOC
    assert cls.extract_entire_features.__doc__ == DOC
    assert "last layer" in cls.__doc__ and cls.__doc__.strip().splitlines()[-1].strip().startswith("Reference:")


def test_weights_come_from_the_placed_file(b0, torch_home):
    from efficientnet_pytorch.utils import url_map

    saved = torch.load(torch_home / "hub" / "checkpoints" / url_map["efficientnet-b0"].rsplit("/", 1)[1])
    assert torch.equal(b0.state_dict()["_conv_stem.weight"], saved["_conv_stem.weight"])


@pytest.mark.parametrize(
    "block_num, expected",
    [((3, 5, 11), [3, 5, 11]), ((11, 3, 5), [3, 5, 11]), ((3, 3), [3]), ((0, 5, 17, 99), [5]), ((), [])],
)
def test_extract_features_picks_blocks_in_run_order(b0, batch, block_num, expected):
    with torch.no_grad():
        entire = b0.extract_entire_features(batch)
        got = b0.extract_features(batch, torch.tensor(block_num, dtype=torch.long))
        as_list = b0.extract_features(batch, list(block_num))
    assert len(got) == len(expected) == len(as_list)
    for tensor, other, k in zip(got, as_list, expected):
        assert torch.equal(tensor, entire[k]) and torch.equal(other, entire[k])


def test_b0_feature_shapes(b0, batch):
    with torch.no_grad():
        f = b0.extract_features(batch, torch.tensor([3, 5, 11]))
    assert [tuple(t.shape) for t in f] == [(2, 24, 16, 16), (2, 40, 8, 8), (2, 112, 4, 4)]
    assert sum(t.shape[1] for t in f) == 176


def test_entire_features_stem_blocks_head(b0, batch):
    with torch.no_grad():
        entire = b0.extract_entire_features(batch)
    assert len(entire) == len(b0._blocks) + 2
    assert entire[0].shape[1] == b0._conv_stem.out_channels
    assert entire[-1].shape[1] == b0._conv_head.out_channels


def test_model_call_still_works(b0, batch):
    # The base forward calls extract_features(inputs) with one argument.
    with torch.no_grad():
        logits = b0(batch)
        last = b0.extract_features(batch)
        base = EfficientNet.extract_features(b0, batch)
    assert logits.shape == (2, 1000)
    assert torch.equal(last, base)


def fake_net(rate, n):
    calls = []

    def block(x, drop_connect_rate=None):
        calls.append(drop_connect_rate)
        return x + 1

    ident = lambda x: x  # noqa: E731
    net = types.SimpleNamespace(_conv_stem=ident, _bn0=ident, _swish=ident, _conv_head=ident, _bn1=ident,
                                _blocks=[block] * n, _global_params=types.SimpleNamespace(drop_connect_rate=rate))
    return net, calls


@pytest.mark.parametrize("rate, expected", [(0.2, [0.2 * (i / 4) for i in range(4)]), (None, [None] * 4), (0, [0] * 4)])
def test_block_rates_scale_with_position(rate, expected):
    net, calls = fake_net(rate, 4)
    out = anomfit.EfficientNetModified.extract_features(net, 0, [2, 4])
    assert out == [2, 4]
    assert calls == expected
    calls.clear()
    assert anomfit.EfficientNetModified.extract_entire_features(net, 0) == [0, 1, 2, 3, 4, 4]
    assert calls == expected


def test_block_num_without_membership_is_a_type_error():
    net, _ = fake_net(None, 2)
    with pytest.raises(TypeError):
        anomfit.EfficientNetModified.extract_features(net, 0, 5)
