"""Score crops with a trained PaDiM statistics file: the inference side, outside korvane.

For every image of an MVTec-style test folder, the same backbone blocks that training used give one
embedding map; the Mahalanobis distance of each position's embedding to that position's Gaussian is
the anomaly score there. The score map is upsampled to the crop and smoothed; the image score is its
maximum. The good crops of the class's val/good folder, which training did not see, set the
threshold that turns a score into a verdict.

Reports the image-level ROC AUC (overall and per defect type, each type against all good test
crops), the pixel-level ROC AUC and the AUPRO from the ground-truth masks, and the threshold's
false-positive and miss rates; writes verdicts.csv, roc.png, histogram.png and heat-map overlays.

    python examples/score_crops.py DATA_ROOT STATS_FILE OUT_DIR [--arch b0] [--resize 128] [--weights DIR]
"""

import argparse
import csv
import dataclasses
import os
import pathlib
import pickle
import tempfile

import cv2
import numpy as np
import torch
import torch.nn.functional as F
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from sklearn.metrics import roc_auc_score, roc_curve

from korvane.anomfit import EfficientNetModified, MVTecDataset, denormalize, embedding_concat
from korvane.image import overlay_heatmap_on_image
from weights import backbone_weights

BLOCKS = {"b0": (3, 5, 11), "b1": (5, 8, 16), "b4": (3, 7, 17), "b7": (11, 18, 38)}
# Pixel false-positive rate up to which the per-region overlap is integrated.
FPR_LIMIT = 0.3
SIGMA = 4


# --- Metrics ------------------------------------------------------------------------------------


def _auc(labels, scores):
    labels = np.asarray(labels)
    return float(roc_auc_score(labels, scores)) if len(np.unique(labels)) == 2 else float("nan")


def image_auc_by_type(types, labels, scores):
    """ROC AUC of each defect type's crops against all good crops.

    Parameters
    ----------
    types : sequence of str, one per crop ("good" or the defect type)
    labels : sequence of int, 0 good, 1 defective
    scores : sequence of float, the image scores

    Returns
    -------
    dict
        Defect type -> AUC, in sorted order of type (NaN for a type when there is no good crop).
    """
    types, labels, scores = np.asarray(types), np.asarray(labels), np.asarray(scores, np.float64)
    good = labels == 0
    return {t: _auc(labels[good | (types == t)], scores[good | (types == t)])
            for t in sorted(set(types[~good].tolist()))}


def pixel_auc(masks, maps):
    """ROC AUC over every pixel: masks N x H x W (nonzero = defect), maps N x H x W scores."""
    return _auc(np.asarray(masks).ravel() > 0, np.asarray(maps, np.float32).ravel())


def _regions(masks):
    """Per pixel the global number of its ground-truth region (8-connected), 0 outside all."""
    region = np.zeros(masks.shape, np.int32)
    count = 0
    for i, m in enumerate(masks):
        if m.any():
            k, lab = cv2.connectedComponents(m.astype(np.uint8), connectivity=8)
            region[i] = np.where(lab > 0, lab + count, 0)
            count += k - 1
    return region.ravel(), count


def pro_curve(masks, maps, fpr_limit=1.0):
    """The per-region-overlap curve: (fpr, pro) at every distinct score taken as threshold.

    A pixel is called defective when its score is at least the threshold. The false-positive rate
    counts the pixels outside all ground-truth regions, good images included; the overlap is the
    mean over regions (8-connected components of each mask) of the fraction of the region called
    defective, so a small defect counts as much as a large one.

    Parameters
    ----------
    masks : N x H x W array, nonzero = defect
    maps : N x H x W float array of scores
    fpr_limit : float
        Thresholds are followed down to the first one whose false-positive rate reaches it.

    Returns
    -------
    fpr, pro : float64 arrays starting at (0, 0), both non-decreasing; empty when there is no region
        or no pixel outside the regions.
    """
    masks = np.asarray(masks) > 0
    scores = np.asarray(maps, np.float32).ravel()
    region, count = _regions(masks)
    outside = region == 0
    n_out = int(outside.sum())
    if count == 0 or n_out == 0:
        return np.zeros(0), np.zeros(0)
    # Below the outside score at which the false-positive rate reaches the limit nothing counts: a
    # partition finds that score in linear time, and only the pixels at or above it are sorted.
    k = min(n_out, max(1, int(np.ceil(fpr_limit * n_out))))
    out_scores = scores[outside]
    floor = np.partition(out_scores, n_out - k)[n_out - k]
    keep = np.flatnonzero(scores >= floor)
    order = np.argsort(-scores[keep])
    s = scores[keep][order]
    picked = region[keep][order]
    inside = picked > 0
    fp = np.cumsum(~inside)
    pro = np.cumsum(np.where(inside, 1.0 / (count * np.bincount(region)[picked]), 0.0))
    # Tied scores are one threshold: keep the last pixel of each run of equal scores.
    last = np.append(s[1:] != s[:-1], True)
    return np.append(0.0, fp[last] / n_out), np.append(0.0, np.minimum(pro[last], 1.0))


def aupro(masks, maps, fpr_limit=FPR_LIMIT):
    """Area under the per-region-overlap curve up to fpr_limit, divided by fpr_limit (1 is a map
    that covers every region before any pixel outside them). NaN without regions. See pro_curve."""
    fpr, pro = pro_curve(masks, maps, fpr_limit)
    if len(fpr) == 0:
        return float("nan")
    j = int(np.searchsorted(fpr, fpr_limit, side="left"))  # the first point at or past the limit
    at_limit = pro[j - 1] + (pro[j] - pro[j - 1]) * (fpr_limit - fpr[j - 1]) / (fpr[j] - fpr[j - 1])
    x = np.append(fpr[:j], fpr_limit)
    y = np.append(pro[:j], at_limit)
    return float(np.sum((x[1:] - x[:-1]) * (y[1:] + y[:-1])) / 2 / fpr_limit)


def pick_threshold(val_scores):
    """The threshold from the image scores of good crops that training did not see: the highest.

    A line stops or sorts out a part on every alarm, so false alarms cost on every good part; the
    highest score of n unseen good crops leaves a new good crop about a 1 / (n + 1) chance of an
    alarm, and with the few tens of val crops a road has, any lower quantile would rest on one or two
    crops. None without val scores.
    """
    val_scores = np.asarray(val_scores, np.float64)
    return float(val_scores.max()) if val_scores.size else None


def verdicts_at(scores, threshold):
    """A verdict per score: "defect" above the threshold, "good" at or below it."""
    return ["defect" if s > threshold else "good" for s in np.asarray(scores, np.float64)]


def rates(labels, verdicts):
    """(false-positive rate over the good crops, miss rate over the defective ones); NaN for a kind
    of crop that is absent."""
    labels = np.asarray(labels)
    called = np.asarray(verdicts) == "defect"
    fp = float(called[labels == 0].mean()) if (labels == 0).any() else float("nan")
    miss = float((~called[labels == 1]).mean()) if (labels == 1).any() else float("nan")
    return fp, miss


# --- Scores -------------------------------------------------------------------------------------


@dataclasses.dataclass
class Scores:
    """What score() measured on one test folder. Per-crop lists are in the dataset's order."""

    image_auc: float
    image_auc_by_type: dict
    pixel_auc: float
    aupro: float
    threshold: float | None  # None without val crops, and then no verdicts
    fp_rate: float          # NaN without a threshold
    miss_rate: float
    paths: list
    types: list
    labels: list
    image_scores: np.ndarray
    verdicts: list | None
    val_paths: list
    val_scores: np.ndarray
    written: list

    def table(self):
        """The lines of a small text table of the measures."""
        def f(v):
            return "-" if v is None or np.isnan(v) else f"{v:.3f}"

        types = np.asarray(self.types)
        lines = [f"{'type':<16}{'crops':>6}{'image AUC':>11}",
                 f"{'good':<16}{int((types == 'good').sum()):>6}"]
        for t, auc in self.image_auc_by_type.items():
            lines.append(f"{t:<16}{int((types == t).sum()):>6}{f(auc):>11}")
        lines.append(f"{'all':<16}{len(types):>6}{f(self.image_auc):>11}")
        lines.append(f"pixel AUC {f(self.pixel_auc)}, AUPRO (pixel FPR up to {FPR_LIMIT:g}) {f(self.aupro)}")
        if self.threshold is None:
            lines.append("threshold: none (no val/good crops), so no verdicts")
        else:
            labels = np.asarray(self.labels)
            lines.append(f"threshold {self.threshold:.4g} (highest of {len(self.val_scores)} val/good "
                         f"scores): false positives {_share(self.fp_rate, (labels == 0).sum())}, "
                         f"misses {_share(self.miss_rate, (labels == 1).sum())}")
        return lines


def _share(rate, n):
    if np.isnan(rate):
        return "-"
    return f"{round(rate * n)}/{n} ({100 * rate:.1f} %)"


def embeddings(model, images, block_num):
    with torch.no_grad():
        feats = model.extract_features(images, block_num)
    emb = feats[0]
    for f in feats[1:]:
        emb = embedding_concat(emb, f)
    return emb


def mahalanobis_maps(emb, mean, cov_inv):
    """emb N x C x H x W tensor; mean P x C; cov_inv P x C x C (float32) -> N x H x W float32
    distances. One batched float32 product per position: within 1e-6 relative of float64 on the
    statistics training writes, and several times faster."""
    n, c, h, w = emb.shape
    d = emb.reshape(n, c, h * w).permute(2, 0, 1).numpy() - mean[:, None, :]   # P x N x C
    q = np.sum(np.matmul(d, cov_inv) * d, axis=2)
    return np.sqrt(np.maximum(q, 0)).T.reshape(n, h, w)


def _score_maps(model, dataset, block_num, mean, cov_inv, resize, batch, keep_images=False):
    """Smoothed resize x resize score maps of a dataset, with labels, masks and (if asked) images."""
    maps, labels, masks, images = [], [], [], []
    for x, y, m in torch.utils.data.DataLoader(dataset, batch_size=batch):
        dist = torch.from_numpy(mahalanobis_maps(embeddings(model, x, block_num), mean, cov_inv))
        up = F.interpolate(dist[:, None], size=resize, mode="bilinear", align_corners=False)[:, 0]
        maps += [cv2.GaussianBlur(a, (0, 0), SIGMA) for a in up.numpy()]
        labels += [int(v) for v in y]
        masks.append(m[:, 0].numpy() > 0.5)
        if keep_images:
            images.append(x)
    size = (0, resize, resize)
    return (np.stack(maps) if maps else np.zeros(size, np.float32), labels,
            np.concatenate(masks) if masks else np.zeros(size, bool),
            torch.cat(images) if images else None)


def _val_dataset(data_root, class_name, resize, work):
    """The val/good crops read as MVTecDataset reads test images (same resize filter and
    normalisation), through a tree in `work` whose test/good is the val folder. None without it."""
    val = pathlib.Path(data_root, class_name, "val", "good").resolve()
    if not val.is_dir() or not any(p.suffix == ".png" for p in val.iterdir()):
        return None, []
    (work / class_name / "test").mkdir(parents=True)
    os.symlink(val, work / class_name / "test" / "good", target_is_directory=True)
    dataset = MVTecDataset(str(work), class_name=class_name, is_train=False, resize=resize)
    return dataset, [str(val / os.path.basename(p)) for p in dataset.x]


def score(data_root, stats_file, out_dir, arch="b0", resize=128, class_name="rfid", batch=32):
    """Scores the test crops of an MVTec-style folder and sets a threshold from its val crops.

    The backbone is efficientnet-{arch} as from_pretrained finds it; the caller picks the weights
    (the ones the statistics were trained with). The threshold is the highest image score of the
    good crops in <data_root>/<class_name>/val/good (see pick_threshold): a test crop scoring above
    it is "defect". Without val crops there is no threshold and no verdict; the metrics remain.

    Parameters
    ----------
    data_root : path holding <class_name>/test/<type>/*.png and ground_truth/<type>/<stem>_mask.png
    stats_file : path of the pickled [mean P x C, cov_inv P x C x C] that training wrote
    out_dir : folder for verdicts.csv, roc.png, histogram.png and the overlays (made if missing)
    arch : backbone variant, one of BLOCKS
    resize : side the crops and masks are resized to (as in training)
    class_name : class folder
    batch : crops per forward pass

    Returns
    -------
    Scores
    """
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(stats_file, "rb") as f:
        mean, cov_inv = (np.ascontiguousarray(a, np.float32) for a in pickle.load(f))
    model = EfficientNetModified.from_pretrained(f"efficientnet-{arch}").eval()
    block_num = torch.tensor(BLOCKS[arch])
    dataset = MVTecDataset(str(data_root), class_name=class_name, is_train=False, resize=resize)
    maps, labels, masks, images = _score_maps(model, dataset, block_num, mean, cov_inv, resize, batch,
                                              keep_images=True)
    image_scores = maps.reshape(len(maps), -1).max(axis=1)
    with tempfile.TemporaryDirectory(prefix="korvane-val-") as work:
        val_data, val_paths = _val_dataset(data_root, class_name, resize, pathlib.Path(work))
        if val_data is None:
            val_scores = np.zeros(0, np.float32)
            print(f"   no crops in {pathlib.Path(data_root, class_name, 'val', 'good')}: no threshold, "
                  "no verdicts (the metrics need none)", flush=True)
        else:
            val_maps = _score_maps(model, val_data, block_num, mean, cov_inv, resize, batch)[0]
            val_scores = val_maps.reshape(len(val_maps), -1).max(axis=1)

    paths = list(dataset.x)
    types = [pathlib.Path(p).parent.name for p in paths]
    threshold = pick_threshold(val_scores)
    verdicts = None if threshold is None else verdicts_at(image_scores, threshold)
    fp_rate, miss_rate = (float("nan"),) * 2 if verdicts is None else rates(labels, verdicts)
    result = Scores(image_auc=_auc(labels, image_scores),
                    image_auc_by_type=image_auc_by_type(types, labels, image_scores),
                    pixel_auc=pixel_auc(masks, maps), aupro=aupro(masks, maps),
                    threshold=threshold, fp_rate=fp_rate, miss_rate=miss_rate,
                    paths=paths, types=types, labels=labels, image_scores=image_scores,
                    verdicts=verdicts, val_paths=val_paths, val_scores=val_scores, written=[])
    result.written += [write_verdicts(result, out_dir / "verdicts.csv", pathlib.Path(data_root, class_name)),
                       plot_roc(result, out_dir / "roc.png"),
                       plot_histogram(result, out_dir / "histogram.png")]
    result.written += write_overlays(result, images, maps, out_dir)
    return result


# --- Files --------------------------------------------------------------------------------------


def write_verdicts(result, path, class_dir):
    """One row per test crop: file (relative to the class folder), type, label, score, verdict
    (empty without a threshold)."""
    verdicts = result.verdicts or [""] * len(result.paths)
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["file", "type", "label", "score", "verdict"])
        for p, t, y, s, v in zip(result.paths, result.types, result.labels, result.image_scores, verdicts):
            out.writerow([os.path.relpath(p, class_dir), t, y, f"{s:.6g}", v])
    return path


def _figure():
    fig = Figure(figsize=(6, 4.5), dpi=100)
    FigureCanvasAgg(fig)  # draws without any display
    return fig, fig.add_subplot()


def plot_roc(result, path):
    """Image-level ROC curves: all defective crops, and each defect type, against the good ones."""
    fig, ax = _figure()
    labels, scores, types = np.asarray(result.labels), result.image_scores, np.asarray(result.types)
    curves = [("all", np.ones(len(labels), bool), result.image_auc)]
    curves += [(t, (labels == 0) | (types == t), auc) for t, auc in result.image_auc_by_type.items()]
    for name, chosen, auc in curves:
        if len(np.unique(labels[chosen])) == 2:
            fpr, tpr, _ = roc_curve(labels[chosen], scores[chosen])
            ax.plot(fpr, tpr, lw=2.5 if name == "all" else 1.2, label=f"{name} (AUC {auc:.3f})")
    ax.plot([0, 1], [0, 1], ls="--", c="grey", lw=0.8)
    ax.set(xlabel="false-positive rate (good crops)", ylabel="true-positive rate", xlim=(0, 1),
           ylim=(0, 1.02), title="Image-level ROC")
    if ax.lines[:-1]:
        ax.legend(loc="lower right", fontsize="small")
    fig.savefig(path)
    return path


def plot_histogram(result, path):
    """Image scores of good and defective test crops, the threshold drawn."""
    fig, ax = _figure()
    labels, scores = np.asarray(result.labels), result.image_scores
    edges = np.histogram_bin_edges(np.append(scores, result.val_scores), bins=30)
    for label, name, colour in ((0, "good", "tab:green"), (1, "defective", "tab:red")):
        if (labels == label).any():
            ax.hist(scores[labels == label], bins=edges, alpha=0.6, color=colour,
                    label=f"{name} ({int((labels == label).sum())})")
    if result.threshold is not None:
        ax.axvline(result.threshold, color="black", ls="--", label=f"threshold {result.threshold:.4g}")
    ax.set(xlabel="image score (max of the smoothed map)", ylabel="crops", title="Test crops' scores")
    if ax.patches or ax.lines:
        ax.legend(fontsize="small")
    fig.savefig(path)
    return path


def write_overlays(result, images, maps, out_dir):
    """Each test crop beside its heat map, scores normalised over the whole set so that they compare."""
    written = []
    if not len(maps):
        return written
    lo, hi = maps.min(), maps.max()
    for i, (img, m) in enumerate(zip(images, maps)):
        rgb = denormalize(img.permute(1, 2, 0).clone()).clamp(0, 1).numpy()
        bgr = np.ascontiguousarray((rgb[..., ::-1] * 255).astype(np.uint8))
        # The overlay paints high values blue, so the map goes in as 1 - score: defects show red.
        heat = 1.0 - (m - lo) / (hi - lo + 1e-12)
        overlay = overlay_heatmap_on_image(bgr, heat)
        path = out_dir / f"score_{i:03d}_{result.types[i]}_{result.image_scores[i]:.4g}.png"
        cv2.imwrite(str(path), np.concatenate([bgr, overlay], axis=1))
        written.append(path)
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_root")
    parser.add_argument("stats_file")
    parser.add_argument("out_dir")
    parser.add_argument("--arch", default="b0", choices=sorted(BLOCKS))
    parser.add_argument("--resize", type=int, default=128)
    parser.add_argument("--weights", metavar="DIR", default=None,
                        help="folder of the backbone weights the statistics were trained with")
    args = parser.parse_args(argv)
    with backbone_weights(f"efficientnet-{args.arch}", folder=args.weights):
        result = score(args.data_root, args.stats_file, args.out_dir, args.arch, args.resize)
    for line in result.table():
        print(line)
    print(f"{len(result.written)} files in {args.out_dir}: verdicts.csv, roc.png, histogram.png and "
          f"{len(result.written) - 3} overlays")
    return result


if __name__ == "__main__":
    main()
