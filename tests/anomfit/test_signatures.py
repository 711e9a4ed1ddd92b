"""The compiled callables bind their arguments as the functions of a Python module do."""

import inspect

import pytest
import torch

from korvane import anomfit

FIXED_DOC = " Returns list of the feature at each level of the EfficientNet "


@pytest.mark.parametrize("name", ["extract_features", "extract_entire_features"])
def test_backbone_methods_keep_their_fixed_docstring(b0, name):
    method = getattr(anomfit.EfficientNetModified, name)
    assert method.__doc__ == FIXED_DOC
    assert getattr(b0, name).__doc__ == FIXED_DOC
    # The bound method's signature has lost self.
    assert "self" not in inspect.signature(getattr(b0, name)).parameters


def test_methods_take_keywords(b0):
    batch = torch.zeros(1, 3, 32, 32)
    with torch.no_grad():
        by_keyword = b0.extract_features(inputs=batch, block_num=[2])
        by_position = b0.extract_features(batch, [2])
    assert len(by_keyword) == 1 and torch.equal(by_keyword[0], by_position[0])
    with pytest.raises(TypeError):
        b0.extract_features(batch, [2], block_num=[2])


def test_calc_covinv_is_a_generator_function_with_its_signature():
    assert inspect.isgeneratorfunction(anomfit.calc_covinv)
    sig = inspect.signature(anomfit.calc_covinv)
    assert list(sig.parameters) == ["embedding_vectors", "H", "W", "C"]
    assert anomfit.calc_covinv.__doc__.startswith("Generator of the inverse")
    gen = anomfit.calc_covinv(C=3, W=2, H=1, embedding_vectors=torch.randn(4, 3, 2))
    assert [item.shape for item in gen] == [(3, 3), (3, 3)]
    with pytest.raises(TypeError):
        anomfit.calc_covinv(torch.randn(4, 3, 2), 1, 2)


@pytest.mark.parametrize("call", [
    lambda: anomfit.create_seed(),  # missing
    lambda: anomfit.create_seed(1, 2, True, 4),  # surplus
    lambda: anomfit.create_seed(1, seed=2, filters=3),  # doubled
    lambda: anomfit.denormalize(image=torch.zeros(1, 1, 3)),  # unknown keyword
    lambda: anomfit.MVTecDataset(".", "c", True, 8, 8, 9),
], ids=["missing", "surplus", "doubled", "unknown", "constructor surplus"])
def test_bad_bindings_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_bind_as_the_calls_do():
    # What inspect says about an argument list is what the call then does with it.
    sig = inspect.signature(anomfit.embedding_concat)
    x, y = torch.randn(1, 2, 4, 4), torch.randn(1, 3, 2, 2)
    bound = sig.bind(y=y, x=x)
    assert torch.equal(anomfit.embedding_concat(*bound.args, **bound.kwargs), anomfit.embedding_concat(x, y))
    assert inspect.signature(anomfit.MVTecDataset).bind("root").arguments == {"dataset_path": "root"}
