"""Score crops with a trained PaDiM statistics file: the inference side, outside korvane.

For every image of an MVTec-style test folder, the same backbone blocks that training used give one
embedding map; the Mahalanobis distance of each position's embedding to that position's Gaussian is
the anomaly score there. The score map is upsampled to the crop and smoothed; the image score is its
maximum. Prints the image-level ROC AUC of good against defective crops and writes heat-map overlays.

    python examples/score_crops.py DATA_ROOT STATS_FILE OUT_DIR [--arch b0] [--resize 128]
"""

import argparse
import pathlib
import pickle

import cv2
import numpy as np
import torch
import torch.nn.functional as F
from sklearn.metrics import roc_auc_score

from korvane.anomfit import EfficientNetModified, MVTecDataset, denormalize, embedding_concat
from korvane.image import overlay_heatmap_on_image

BLOCKS = {"b0": (3, 5, 11), "b1": (5, 8, 16), "b4": (3, 7, 17), "b7": (11, 18, 38)}


def embeddings(model, images, block_num):
    with torch.no_grad():
        feats = model.extract_features(images, block_num)
    emb = feats[0]
    for f in feats[1:]:
        emb = embedding_concat(emb, f)
    return emb


def mahalanobis_maps(emb, mean, cov_inv):
    """emb N x C x H x W; mean P x C; cov_inv P x C x C -> N x H x W distances."""
    n, c, h, w = emb.shape
    x = emb.reshape(n, c, h * w).permute(2, 0, 1).double()          # P x N x C
    d = x - torch.from_numpy(mean).double()[:, None, :]
    q = torch.einsum("pnc,pcd,pnd->pn", d, torch.from_numpy(cov_inv).double(), d)
    return q.clamp_min(0).sqrt().T.reshape(n, h, w).float()


def score(data_root, stats_file, out_dir, arch="b0", resize=128, class_name="rfid", batch=32):
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(stats_file, "rb") as f:
        mean, cov_inv = pickle.load(f)
    model = EfficientNetModified.from_pretrained(f"efficientnet-{arch}").eval()
    block_num = torch.tensor(BLOCKS[arch])
    dataset = MVTecDataset(str(data_root), class_name=class_name, is_train=False, resize=resize)
    loader = torch.utils.data.DataLoader(dataset, batch_size=batch)
    maps, labels, images = [], [], []
    for x, y, _ in loader:
        dist = mahalanobis_maps(embeddings(model, x, block_num), mean, cov_inv)
        up = F.interpolate(dist[:, None], size=resize, mode="bilinear", align_corners=False)[:, 0]
        maps.append(up.numpy())
        labels += [int(v) for v in y]
        images.append(x)
    maps = np.concatenate(maps)
    maps = np.stack([cv2.GaussianBlur(m, (0, 0), 4) for m in maps])
    image_scores = maps.reshape(len(maps), -1).max(axis=1)
    auc = roc_auc_score(labels, image_scores) if len(set(labels)) == 2 else float("nan")
    written = []
    images = torch.cat(images)
    lo, hi = maps.min(), maps.max()
    for i, (img, m, label) in enumerate(zip(images, maps, labels)):
        rgb = denormalize(img.permute(1, 2, 0).clone()).clamp(0, 1).numpy()
        bgr = np.ascontiguousarray((rgb[..., ::-1] * 255).astype(np.uint8))
        # Scores are normalised over the whole set so that overlays compare; the overlay paints
        # high values blue, so the map goes in as 1 - score: defects show red.
        heat = 1.0 - (m - lo) / (hi - lo + 1e-12)
        overlay = overlay_heatmap_on_image(bgr, heat)
        path = out_dir / f"score_{i:03d}_{'defect' if label else 'good'}_{image_scores[i]:.1f}.png"
        cv2.imwrite(str(path), np.concatenate([bgr, overlay], axis=1))
        written.append(path)
    return auc, image_scores, labels, written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_root")
    parser.add_argument("stats_file")
    parser.add_argument("out_dir")
    parser.add_argument("--arch", default="b0", choices=sorted(BLOCKS))
    parser.add_argument("--resize", type=int, default=128)
    args = parser.parse_args()
    auc, _, labels, written = score(args.data_root, args.stats_file, args.out_dir, args.arch, args.resize)
    print(f"{len(labels)} crops ({sum(labels)} defective): image-level ROC AUC {auc:.3f}")
    print(f"{len(written)} overlays in {args.out_dir}")


if __name__ == "__main__":
    main()
