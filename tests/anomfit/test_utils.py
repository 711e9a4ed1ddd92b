import random

import pytest
import torch

from korvane.anomfit import create_seed, denormalize, show_feat_list


def test_create_seed_defaults_to_zero():
    create_seed(176)
    drawn = (random.random(), torch.rand(3))
    random.seed(0)
    torch.manual_seed(0)
    assert drawn[0] == random.random() and torch.equal(drawn[1], torch.rand(3))


def test_create_seed_with_seed_and_without_cuda(monkeypatch):
    called = []
    monkeypatch.setattr(torch.cuda, "manual_seed_all", called.append)
    # torch.manual_seed itself seeds the GPUs too; use_cuda adds the explicit call.
    create_seed(None, 5, False)
    assert random.random() == random.Random(5).random()
    without = len(called)
    create_seed(None, seed=3)
    assert len(called) - without == without + 1 and called[-1] == 3


def test_denormalize_in_place():
    img = torch.zeros(2, 2, 3)
    out = denormalize(img)
    assert out is img
    assert torch.allclose(img, torch.tensor([0.485, 0.456, 0.406]).expand(2, 2, 3))
    ones = denormalize(torch.ones(1, 1, 3))
    assert torch.allclose(ones[0, 0], torch.tensor([0.714, 0.680, 0.631]), atol=1e-6)


@pytest.mark.parametrize("img", [torch.zeros(2, 2, 3, dtype=torch.long), torch.zeros(2, 2, 4)])
def test_denormalize_errors_pass_through(img):
    with pytest.raises(RuntimeError):
        denormalize(img)


def test_show_feat_list_is_a_silent_dry_run(b0, capsys):
    with torch.no_grad():
        assert show_feat_list(b0, (1, 3, 64, 64)) is None
    assert capsys.readouterr() == ("", "")
    with pytest.raises(RuntimeError):
        show_feat_list(b0, (1, 4, 64, 64))
