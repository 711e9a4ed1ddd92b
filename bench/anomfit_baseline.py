"""Straightforward formulations of the anomfit stages, as the benchmarks' yardstick: every feature held
until the end, unfold / fold for the embedding, np.cov and np.linalg.inv position by position."""

import argparse
import os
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
