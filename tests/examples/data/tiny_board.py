"""A board-sized stand-in for the scorer's torch-free mode: a tiny network with the interface of
scripts/export_board.py's backbone file, its statistics, and the crops they are scored on.

Committed beside this file, made by make_tiny_board.py on a machine with torch:

- tiny_blocks.onnx: N x 3 x 128 x 128 images in ("images"), three maps out, named like b0's blocks
  and finest first: block3 (3 x 16 x 16), block5 (2 x 8 x 8), block11 (3 x 4 x 4);
- tiny_stats.pkl: the statistics training would write for it (P = 256 positions, C = 8 channels),
  fitted on the tree's train/good crops;
- tiny_expected.json: what the torch mode of examples/score_crops.py measured on the tree.

The crops themselves are drawn at test time by make_tree, from integers of a seeded numpy generator
only, so that every platform draws the same pixels.
"""

import pathlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ONNX = HERE / "tiny_blocks.onnx"
STATS = HERE / "tiny_stats.pkl"
EXPECTED = HERE / "tiny_expected.json"
CLASS = "rfid"
BLOCKS = (3, 5, 11)
SIDE = 128

# folder -> sizes (height, width) of its crops; two are not 128 x 128, so that they are resized.
GOOD = {"train/good": [(SIDE, SIDE)] * 8, "test/good": [(SIDE, SIDE), (100, 90), (SIDE, SIDE)],
        "val/good": [(SIDE, SIDE), (SIDE, SIDE)]}
DEFECTS = {"scratch": [(SIDE, SIDE), (SIDE, SIDE)], "spot": [(SIDE, SIDE), (140, 150)]}


def _card(rng, h, w):
    """A grey card with dark bars and noise, the shape of a tag crop."""
    img = np.full((h, w, 3), 200, np.int16)
    for x in range(w // 12, w - w // 12, max(4, w // 10)):
        img[h // 6:h - h // 6, x:x + 3 + int(rng.integers(0, 2))] = 40
    return np.clip(img + rng.integers(-20, 21, img.shape), 0, 255).astype(np.uint8)


def _defect_mask(kind, rng, h, w):
    yy, xx = np.mgrid[0:h, 0:w]
    if kind == "spot":
        cy, cx = int(rng.integers(h // 4, 3 * h // 4)), int(rng.integers(w // 4, 3 * w // 4))
        r = 5 + int(rng.integers(0, 6))
        return (yy - cy) ** 2 + (xx - cx) ** 2 <= r * r
    # A scratch: the pixels within 1.5 of a segment across the card.
    y0, x0, y1, x1 = (int(v) for v in rng.integers(10, min(h, w) - 10, 4))
    dy, dx = y1 - y0, x1 - x0
    t = np.clip(((yy - y0) * dy + (xx - x0) * dx) / max(dy * dy + dx * dx, 1), 0, 1)
    return (yy - y0 - t * dy) ** 2 + (xx - x0 - t * dx) ** 2 <= 2.25


def make_tree(root, seed=5):
    """Writes root/rfid/{train,test,val}/... and ground_truth/<type>/<stem>_mask.png; returns root.
    The second scratch mask is stored as a 1-bit image, the others as 8-bit grey."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    cls = pathlib.Path(root, CLASS)
    for folder, sizes in GOOD.items():
        (cls / folder).mkdir(parents=True)
        for i, (h, w) in enumerate(sizes):
            Image.fromarray(_card(rng, h, w)).save(cls / folder / f"{i:03d}.png")
    for kind, sizes in DEFECTS.items():
        (cls / "test" / kind).mkdir(parents=True)
        (cls / "ground_truth" / kind).mkdir(parents=True)
        for i, (h, w) in enumerate(sizes):
            img = _card(rng, h, w)
            mask = _defect_mask(kind, rng, h, w)
            img[mask] = (30, 30, 220)
            Image.fromarray(img).save(cls / "test" / kind / f"{i:03d}.png")
            stored = mask if (kind, i) == ("scratch", 1) else mask.astype(np.uint8) * 255
            Image.fromarray(stored).save(cls / "ground_truth" / kind / f"{i:03d}_mask.png")
    return pathlib.Path(root)


def tiny_network(seed=0):
    """The torch module the ONNX file is exported from: stem, then three blocks whose outputs are
    the maps (convolutions with batch norm, a depthwise one, squeeze-and-excitation and swish, as in
    the real backbone). extract_features(images, block_num) returns the three maps, as the real
    backbone's does for its blocks."""
    import torch
    from torch import nn

    def swish(x):
        return x * torch.sigmoid(x)

    class TinyBlocks(nn.Module):
        def __init__(self):
            super().__init__()
            self.stem = nn.Sequential(nn.ZeroPad2d((0, 1, 0, 1)), nn.Conv2d(3, 4, 3, stride=2, bias=False),
                                      nn.BatchNorm2d(4))                                          # 64 x 64
            self.down = nn.Sequential(nn.Conv2d(4, 4, 3, stride=2, padding=1), nn.BatchNorm2d(4))  # 32 x 32
            self.block3 = nn.Sequential(nn.Conv2d(4, 4, 3, stride=2, padding=1, groups=4),
                                        nn.Conv2d(4, 3, 1), nn.BatchNorm2d(3))                    # 16 x 16
            self.block5 = nn.Conv2d(3, 2, 3, stride=2, padding=1)                                 # 8 x 8
            self.excite = nn.Conv2d(2, 2, 1)
            self.block11 = nn.Conv2d(2, 3, 3, stride=2, padding=1)                                # 4 x 4

        def extract_features(self, x, block_num=None):
            x = swish(self.down(swish(self.stem(x))))
            a = swish(self.block3(x))
            b = self.block5(a)
            b = swish(b * torch.sigmoid(self.excite(b.mean(dim=(2, 3), keepdim=True))))
            c = swish(self.block11(b))
            return [a, b, c]

        def forward(self, x):
            return tuple(self.extract_features(x))

    state = torch.random.get_rng_state()
    torch.manual_seed(seed)
    net = TinyBlocks()
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, nn.BatchNorm2d):   # statistics of its own, so that the norms do something
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.1, 0.1)
    torch.random.set_rng_state(state)
    return net.eval()
