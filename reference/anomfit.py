"""The anomfit stages written straightforwardly: every feature held until the end, unfold / fold for
the embedding, np.cov and np.linalg.inv position by position; and the small data tree and random
backbone weights the tests and benchmarks train on, so that nothing is downloaded."""

import argparse
import os
import pathlib
import pickle
import random
from collections import OrderedDict

import numpy as np
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader
from tqdm import tqdm, trange


def embedding_concat(x, y):
    B, C1, H1, W1 = x.size()
    _, C2, H2, W2 = y.size()
    s = int(H1 / H2)
    x = F.unfold(x, kernel_size=s, dilation=1, stride=s)
    x = x.view(B, C1, -1, H2, W2)
    z = torch.zeros(B, C1 + C2, x.size(2), H2, W2)
    for i in range(x.size(2)):
        z[:, :, i, :, :] = torch.cat((x[:, :, i, :, :], y), 1)
    z = z.view(B, -1, H2 * W2)
    return F.fold(z, kernel_size=s, output_size=(H1, W1), stride=s)


def statistics(embedding_vectors, progress=False):
    """embedding_vectors: N x C x P host tensor -> [mean P x C, cov_inv P x C x C] float32."""
    B, C, P = embedding_vectors.size()
    mean = torch.mean(embedding_vectors, dim=0).numpy()
    cov_inv = torch.zeros(C, C, P).numpy()
    I = np.identity(C)
    positions = trange(P, desc="cal cov inv") if progress else range(P)
    for i in positions:
        cov = np.cov(embedding_vectors[:, :, i].numpy(), rowvar=False) + 0.01 * I
        cov_inv[:, :, i] = np.linalg.inv(cov)
    return [mean.transpose(1, 0), cov_inv.transpose(2, 0, 1)]


def statistics_float64(embedding):
    """The statistics in float64 throughout (N x C x ... -> mean P x C, cov_inv P x C x C, P the
    positions): what the native float32 results are held to."""
    n, c = embedding.shape[:2]
    ev = embedding.reshape(n, c, -1).double().numpy()
    inv = np.stack([np.linalg.inv(np.cov(ev[:, :, p], rowvar=False) + 0.01 * np.identity(c))
                    for p in range(ev.shape[2])])
    return ev.mean(axis=0).T, inv


def train(data_path, save_path, batch_size=128, resize=128, arch="b4"):
    from korvane.anomfit import EfficientNetModified, MVTecDataset

    parser = argparse.ArgumentParser(prog="PaDiM Parameters")
    parser.add_argument("-d", "--data_path", type=str, default=data_path)
    parser.add_argument("-s", "--save_path", type=str, default=save_path)
    parser.add_argument("-a", "--arch", type=str, choices=["b0", "b1", "b4", "b7"], default=arch)
    parser.add_argument("-b", "--batch_size", type=int, default=batch_size)
    parser.add_argument("--resize", type=int, default=resize)
    args = parser.parse_args([])
    device = "cuda:0" if torch.cuda.is_available() else "cpu"
    name = "efficientnet-{}".format(args.arch)
    model = EfficientNetModified.from_pretrained(name)
    folder = os.path.join(args.save_path, "model_pkl_%s" % name)
    os.makedirs(folder, exist_ok=True)
    block_num = torch.tensor({"b0": [3, 5, 11], "b1": [5, 8, 16], "b4": [3, 7, 17], "b7": [11, 18, 38]}[args.arch])
    random.seed(0)
    torch.manual_seed(0)
    model.to(device)
    dataset = MVTecDataset(args.data_path, class_name="rfid", is_train=True, resize=args.resize)
    loader = DataLoader(dataset, batch_size=args.batch_size, pin_memory=True)
    outputs = OrderedDict([("layer1", []), ("layer2", []), ("layer3", [])])
    path = os.path.join(folder, "train_rfid.pkl")
    model.eval()
    for x, _, _ in tqdm(loader, "feature extraction | train | rfid |"):
        with torch.no_grad():
            feats = model.extract_features(x.to(device), block_num.to(device))
        for k, v in zip(outputs.keys(), feats):
            outputs[k].append(v.cpu().detach())
    for k, v in outputs.items():
        outputs[k] = torch.cat(v, 0)
    emb = outputs["layer1"]
    for k in ("layer2", "layer3"):
        emb = embedding_concat(emb, outputs[k])
    B, C, H, W = emb.size()
    print("embedding vector's size: {}, {}, {}, {}".format(B, C, H, W))
    stats = statistics(emb.view(B, C, H * W), progress=True)
    with open(path, "wb") as f:
        pickle.dump(stats, f, protocol=pickle.HIGHEST_PROTOCOL)


# --- Data and weights -------------------------------------------------------------------------


def weights_file_name(model_name):
    from efficientnet_pytorch.utils import url_map

    return url_map[model_name].rsplit("/", 1)[1]


def place_random_weights(torch_home, model_name, seed=0):
    """Saves a randomly initialised model's weights as the hub cache file of `model_name`, where
    efficientnet_pytorch's own loader looks for its pretrained file."""
    from efficientnet_pytorch import EfficientNet

    checkpoints = pathlib.Path(torch_home, "hub", "checkpoints")
    checkpoints.mkdir(parents=True, exist_ok=True)
    target = checkpoints / weights_file_name(model_name)
    if not target.exists():
        state = torch.random.get_rng_state()
        torch.manual_seed(seed)
        net = EfficientNet.from_name(model_name)
        torch.random.set_rng_state(state)
        torch.save(net.state_dict(), target)
    return target


def tag_crop(rng, size=40, mode="RGB"):
    """A small synthetic tag crop: a bright card with dark bars and a little noise."""
    from PIL import Image

    img = np.full((size, size, 3), 200, np.uint8)
    for x in range(4, size - 4, 6):
        img[8:size - 8, x:x + 2 + int(rng.integers(0, 3))] = 40
    img = np.clip(img.astype(np.int16) + rng.integers(-20, 20, img.shape), 0, 255).astype(np.uint8)
    return Image.fromarray(img).convert(mode)


def make_tree(root, n_train=10, size=40, seed=0):
    """An MVTec-style tree of class "rfid": root/rfid/{train/good, test/good, test/scratch,
    ground_truth/scratch}."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    cls = pathlib.Path(root, "rfid")
    for sub in ("train/good", "test/good", "test/scratch", "ground_truth/scratch"):
        (cls / sub).mkdir(parents=True, exist_ok=True)
    for i in range(n_train):
        tag_crop(rng, size).save(cls / "train" / "good" / f"{i:03d}.png")
    for i in range(2):
        tag_crop(rng, size).save(cls / "test" / "good" / f"{i:03d}.png")
        tag_crop(rng, size).save(cls / "test" / "scratch" / f"{i:03d}.png")
        mask = np.zeros((size, size), np.uint8)
        mask[5:15, 5 + i:20] = 255
        Image.fromarray(mask).save(cls / "ground_truth" / "scratch" / f"{i:03d}_mask.png")
    return pathlib.Path(root)
