"""Score crops with a trained PaDiM statistics file: the inference side, outside korvane.

For every image of an MVTec-style test folder, the same backbone blocks that training used give one
embedding map; the Mahalanobis distance of each position's embedding to that position's Gaussian is
the anomaly score there. The score map is upsampled to the crop and smoothed; the image score is its
maximum. The good crops of the class's val/good folder, which training did not see, set the
threshold that turns a score into a verdict.

Reports the image-level ROC AUC (overall and per defect type, each type against all good test
crops), the pixel-level ROC AUC and the AUPRO from the ground-truth masks, and the threshold's
false-positive and miss rates; writes verdicts.csv, roc.png, histogram.png and heat-map overlays.

Two ways to run the backbone, with the same scores:

- torch (the default): efficientnet-<arch> with the weights the statistics were trained with, the
  crops read by korvane.anomfit.MVTecDataset, as training reads them;
- without torch (``--backbone FILE.onnx``, for a board): the three feature blocks as
  scripts/export_board.py writes them, run by OpenCV's DNN module, the crops read with Pillow and
  numpy the way MVTecDataset reads them. This mode needs numpy, OpenCV, Pillow, scikit-learn and
  Matplotlib only.

Both read the statistics through memory maps: on first use the pickle's two arrays are copied, a
few megabytes at a time, into ``<STATS_FILE>.arrays/`` (mean.npy, cov_inv.npy), which later runs
reuse while the pickle is unchanged. The distances then go through the inverse covariances a block
of positions at a time, so that a board holds no copy of them (253 MB for b4).

    python examples/score_crops.py DATA_ROOT STATS_FILE OUT_DIR [--arch b0] [--resize 128] [--weights DIR]
    python examples/score_crops.py DATA_ROOT STATS_FILE OUT_DIR --backbone efficientnet-b0-blocks.onnx
"""

import argparse
import csv
import dataclasses
import json
import mmap
import os
import pathlib
import pickle
import platform
import re
import shutil
import struct
import tempfile

import cv2
import numpy as np
from PIL import Image

from korvane.image import mahalanobis_distances, overlay_heatmap_on_image
from weights import backbone_weights

BLOCKS = {"b0": (3, 5, 11), "b1": (5, 8, 16), "b4": (3, 7, 17), "b7": (11, 18, 38)}
# Pixel false-positive rate up to which the per-region overlap is integrated.
FPR_LIMIT = 0.3
SIGMA = 4
# The normalisation of MVTecDataset's images (ImageNet's channel statistics), R, G, B.
IMAGE_MEAN = np.array([0.485, 0.456, 0.406], np.float32)
IMAGE_STD = np.array([0.229, 0.224, 0.225], np.float32)
# Positions whose inverse covariances one step of the distances reads: 8 MB for b4, as fast as more.
POSITIONS_PER_STEP = 32


# --- Metrics ------------------------------------------------------------------------------------


def _auc(labels, scores):
    # scikit-learn is imported where it is used: its import alone takes some 100 MB of resident
    # memory, which a board should not hold while it runs the network.
    from sklearn.metrics import roc_auc_score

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
    """ROC AUC over every pixel: masks N x H x W (nonzero = defect), maps N x H x W scores.

    Counted as the chance that a defect pixel scores above a good one, ties counting half, by
    searching each defect pixel's score among the sorted scores of the good ones: roc_auc_score's
    value in some 6 bytes a pixel, where roc_auc_score takes some 60 (and a board's 200 crops of
    128 x 128 are 3.3 million pixels).
    """
    inside = np.asarray(masks).ravel() > 0
    scores = np.asarray(maps, np.float32).ravel()
    n_pos = int(inside.sum())
    n_neg = inside.size - n_pos
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    good = np.sort(scores[~inside])
    defect = scores[inside]
    below = int(np.searchsorted(good, defect, "left").sum(dtype=np.int64))
    not_above = int(np.searchsorted(good, defect, "right").sum(dtype=np.int64))
    return (below + not_above) / (2 * n_pos * n_neg)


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


# --- Statistics ---------------------------------------------------------------------------------

ARRAYS = ("mean", "cov_inv")
# Bytes copied from the pickle into an .npy file at a time.
_COPY_CHUNK = 1 << 20
# Out of band of the pickle's frames lie the buffers at least this long (pickle's frame target).
_FRAME_TARGET = 64 * 1024


@dataclasses.dataclass(frozen=True)
class _Extent:
    """Where an array's data lies in the pickle, not read yet."""

    offset: int
    nbytes: int


@dataclasses.dataclass(frozen=True)
class _PlacedArray:
    extent: _Extent
    dtype: np.dtype
    shape: tuple
    order: str


def _placed(buffer, dtype, shape, order, axis_order=None):
    """numpy's own rebuilder of a pickled array (protocol 5), with the data left in the file."""
    dtype = np.dtype(dtype)
    if not isinstance(buffer, _Extent):
        array = np.frombuffer(buffer, dtype)
        if order == "K" and axis_order is not None:
            return array.reshape(shape, order="C").transpose(axis_order)
        return array.reshape(shape, order=order)
    if order not in ("C", "F"):   # a transposed layout: not copied as it lies
        raise pickle.UnpicklingError(f"an array in order {order!r}")
    if buffer.nbytes != int(np.prod(shape)) * dtype.itemsize:
        raise pickle.UnpicklingError(f"an array of {shape} {dtype} in {buffer.nbytes} bytes")
    return _PlacedArray(buffer, dtype, tuple(shape), order)


class _ArrayLocator(pickle._Unpickler):
    """Reads the statistics file's structure but leaves its large buffers in the file.

    numpy pickles a contiguous array at protocol 5 as a call of its ``_frombuffer`` on the raw
    bytes, which pickle writes outside its frames when they are long; those become _Extents, so that
    the data can be copied a chunk at a time instead of being read whole. Only numpy's rebuilder and
    dtypes may be named: any other content (older protocols, object arrays) is refused, and the
    caller reads the file with pickle itself.
    """

    _ALLOWED = {("numpy._core.numeric", "_frombuffer"): _placed, ("numpy.core.numeric", "_frombuffer"): _placed,
                ("numpy", "dtype"): np.dtype}
    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, file):
        super().__init__(file)
        self._source = file

    def find_class(self, module, name):
        try:
            return self._ALLOWED[module, name]
        except KeyError:
            raise pickle.UnpicklingError(f"{module}.{name} is not read in place") from None

    def _long_buffer(kind):
        def load(self):
            (n,) = struct.unpack("<Q", self.read(8))
            # Outside a frame the unpickler reads the file itself, so its position is the data's.
            if self._unframer.current_frame is None and n >= _FRAME_TARGET:
                self.append(_Extent(self._source.tell(), n))
                self._source.seek(n, os.SEEK_CUR)
            else:
                self.append(kind(self.read(n)))
        return load

    dispatch[pickle.BINBYTES8[0]] = _long_buffer(bytes)
    dispatch[pickle.BYTEARRAY8[0]] = _long_buffer(bytearray)
    del _long_buffer


def _stamp(path):
    st = os.stat(path)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def arrays_folder(stats_file):
    """The folder of memory-mappable copies of a statistics file's arrays: <stats_file>.arrays."""
    stats_file = pathlib.Path(stats_file)
    return stats_file.with_name(stats_file.name + ".arrays")


def _write_npy(path, array, source):
    """array: an ndarray or a _PlacedArray in `source`; written as float32 (what training writes)."""
    with open(path, "wb") as out:
        if isinstance(array, np.ndarray):
            np.save(out, np.asarray(array, np.float32))
            return
        np.lib.format.write_array_header_1_0(
            out, {"descr": np.lib.format.dtype_to_descr(np.dtype("<f4")),
                  "fortran_order": array.order == "F", "shape": array.shape})
        source.seek(array.extent.offset)
        # One small buffer, used over and over: large temporary blocks would leave the allocator
        # serving the scoring's arrays from a heap that it does not give back.
        chunk = memoryview(bytearray(_COPY_CHUNK - _COPY_CHUNK % array.dtype.itemsize))
        left = array.extent.nbytes
        while left:
            n = source.readinto(chunk[:min(len(chunk), left)])
            if not n:
                raise ValueError(f"{source.name} ends inside an array")
            if array.dtype == np.dtype("<f4"):
                out.write(chunk[:n])
            else:
                out.write(np.frombuffer(chunk[:n], array.dtype).astype("<f4").tobytes())
            left -= n


def convert_statistics(stats_file):
    """Copies the pickle's [mean, cov_inv] into arrays_folder(stats_file) as mean.npy and cov_inv.npy
    (float32), with the pickle's size and modification time in source.json; returns the folder.

    The arrays numpy pickled at protocol 5 (as training writes them) are copied a few megabytes at a
    time, so that converting b4's 253 MB does not hold them in memory; anything else is read with
    pickle as a whole. The folder appears complete or not at all.
    """
    stats_file = pathlib.Path(stats_file)
    folder = arrays_folder(stats_file)
    stamp = _stamp(stats_file)
    work = folder.with_name(f".{folder.name}.{os.getpid()}")
    shutil.rmtree(work, ignore_errors=True)   # left by a run of the same id that was stopped
    work.mkdir()
    try:
        with open(stats_file, "rb") as f:
            try:
                arrays = _ArrayLocator(f).load()
            except (pickle.UnpicklingError, AttributeError, ValueError, EOFError):
                f.seek(0)
                arrays = pickle.load(f)
            if len(arrays) != len(ARRAYS):
                raise ValueError(f"{stats_file} holds {len(arrays)} objects, not [mean, cov_inv]")
            for name, array in zip(ARRAYS, arrays):
                _write_npy(work / f"{name}.npy", array, f)
        (work / "source.json").write_text(json.dumps(stamp))
        if folder.exists():
            shutil.rmtree(folder)
        os.replace(work, folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return folder


def _map_npy(path):
    """(read-only array over a memory map of the .npy file, the map, the data's offset in it)."""
    with open(path, "rb") as f:
        version = np.lib.format.read_magic(f)
        read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                       else np.lib.format.read_array_header_2_0)
        shape, fortran, dtype = read_header(f)
        offset = f.tell()
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    array = np.frombuffer(mapped, dtype, count=int(np.prod(shape)), offset=offset)
    return array.reshape(shape, order="F" if fortran else "C"), mapped, offset


class Statistics:
    """A statistics file's per-position mean (P x C, in memory) and inverse covariances (P x C x C,
    mapped from cov_inv.npy), both float32, through convert_statistics's folder (made or remade
    when the pickle's size or modification time differ from the ones it was made from)."""

    def __init__(self, stats_file):
        folder = arrays_folder(stats_file)
        try:
            made_from = json.loads((folder / "source.json").read_text())
        except (OSError, ValueError):
            made_from = None
        if made_from != _stamp(stats_file):
            convert_statistics(stats_file)
        self.folder = folder
        self.mean = np.load(folder / "mean.npy")
        self.cov_inv, self._map, self._offset = _map_npy(folder / "cov_inv.npy")
        p, c = self.mean.shape
        if self.cov_inv.shape != (p, c, c):
            raise ValueError(f"{stats_file}: mean {self.mean.shape} and cov_inv {self.cov_inv.shape} "
                             "do not belong together")

    def release(self, start, stop):
        """Lets go of the mapped pages of positions [start, stop) once they have been used: they
        stay in the page cache, but do not count in this process's resident memory."""
        if not hasattr(self._map, "madvise") or not hasattr(mmap, "MADV_DONTNEED"):
            return
        row = self.cov_inv[0].nbytes
        begin = (self._offset + start * row) // mmap.PAGESIZE * mmap.PAGESIZE
        end = min(len(self._map), self._offset + stop * row)
        if end > begin:
            self._map.madvise(mmap.MADV_DONTNEED, begin, end - begin)


# --- Crops without torch ------------------------------------------------------------------------


def list_test_crops(data_root, class_name):
    """The test crops as MVTecDataset(is_train=False) lists them: (paths, labels, mask paths).

    Type folders in code-point order, in each its ".png" files by full path; "good" gives label 0
    and no mask, any other type label 1 and ground_truth/<type>/<stem>_mask.png.
    """
    phase = os.path.join(data_root, class_name, "test")
    truth = os.path.join(data_root, class_name, "ground_truth")
    paths, labels, masks = [], [], []
    for kind in sorted(os.listdir(phase)):
        folder = os.path.join(phase, kind)
        if not os.path.isdir(folder):
            continue
        found = sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".png"))
        paths += found
        labels += [int(kind != "good")] * len(found)
        masks += [None if kind == "good" else
                  os.path.join(truth, kind, os.path.splitext(os.path.basename(p))[0] + "_mask.png")
                  for p in found]
    return paths, labels, masks


def _val_paths(data_root, class_name):
    val = pathlib.Path(data_root, class_name, "val", "good").resolve()
    if not val.is_dir():
        return []
    return sorted(str(val / name) for name in os.listdir(val) if name.endswith(".png"))


def _as_tensor(img):
    """torchvision's ToTensor of a Pillow image as a C x H x W array: 8-bit samples scaled to
    [0, 1] in float32, other integer and float modes as they are (float32 here)."""
    dtype = {"I": np.int32, "I;16": np.int16, "F": np.float32}.get(img.mode, np.uint8)
    a = np.array(img, dtype)
    if img.mode == "1":
        a = a * np.uint8(255)
    a = a.reshape(img.size[1], img.size[0], len(img.getbands())).transpose(2, 0, 1)
    return a.astype(np.float32) / np.float32(255) if a.dtype == np.uint8 else a.astype(np.float32)


def read_image(path, resize):
    """The 3 x resize x resize float32 image MVTecDataset gives: RGB, Lanczos resize, ToTensor,
    then (x - mean) / std per channel, each step in float32 as torch does it."""
    with Image.open(path) as img:
        x = _as_tensor(img.convert("RGB").resize((resize, resize), Image.Resampling.LANCZOS))
    return (x - IMAGE_MEAN[:, None, None]) / IMAGE_STD[:, None, None]


def read_mask(path, resize):
    """The mask MVTecDataset gives: the file as stored, nearest-neighbour resize, ToTensor
    (C x resize x resize); zeros 1 x resize x resize for a good crop (path None)."""
    if path is None:
        return np.zeros((1, resize, resize), np.float32)
    with Image.open(path) as img:
        return _as_tensor(img.resize((resize, resize), Image.Resampling.NEAREST))


def display_bgr(image):
    """A normalised 3 x H x W image as the 8-bit BGR picture of the overlays (denormalised,
    clipped to [0, 1], truncated to 8 bits)."""
    rgb = np.clip(image.transpose(1, 2, 0) * IMAGE_STD + IMAGE_MEAN, 0, 1)
    return np.ascontiguousarray((rgb[..., ::-1] * 255).astype(np.uint8))


# --- Backbone, embedding and distances ------------------------------------------------------------


class OnnxBlocks:
    """The backbone's feature blocks from an ONNX file (scripts/export_board.py's), run by OpenCV.

    Its outputs are named block<k>; they are asked for in the network's order (k increasing), as
    some OpenCV versions return that order whatever order the names are given in. Calling it with
    an N x 3 x H x W float32 batch returns the block outputs, N x C_k x H_k x W_k, finest first.
    """

    def __init__(self, path):
        self.path = str(path)
        self.net = cv2.dnn.readNetFromONNX(self.path)
        found = {int(m.group(1)): name for name in self.net.getUnconnectedOutLayersNames()
                 if (m := re.fullmatch(r"block(\d+)", name))}
        if not found:
            raise ValueError(f"{self.path} has no outputs named block<k>: "
                             f"{', '.join(self.net.getUnconnectedOutLayersNames())}")
        self.blocks = tuple(sorted(found))
        self.outputs = [found[k] for k in self.blocks]

    def __call__(self, images):
        self.net.setInput(np.ascontiguousarray(images, np.float32))
        # Copies: the returned arrays may share the network's buffers, which the next run overwrites.
        return [np.array(a) for a in self.net.forward(self.outputs)]


def join_embedding(maps, out=None):
    """The block outputs joined as korvane.anomfit.embedding_concat joins them, position-major.

    Parameters
    ----------
    maps : sequence of float32 arrays N x C_k x H_k x W_k, finest first
    out : optional float32 array P x N x C (P = H_1 * W_1, C = sum of C_k) to write into

    Returns
    -------
    P x N x C float32 array: at position p = h * W_1 + w, the first map's channels at (h, w), then
    each coarser map's at (h // s_k, w // s_k), s_k = H_1 // H_k (the coarse cell repeated, nearest).
    Rows and columns that the cells of a coarser map do not reach are zero in every channel, as
    embedding_concat leaves them.
    """
    first = maps[0]
    n, _, h, w = first.shape
    channels = sum(m.shape[1] for m in maps)
    if out is None:
        out = np.zeros((h * w, n, channels), np.float32)
    grid = out.reshape(h, w, n, channels, copy=False)   # a view of `out` or an error, never a copy
    hc, wc = h, w
    for m in maps[1:]:
        s = h // m.shape[2]
        if s < 1 or h // s != m.shape[2] or w // s != m.shape[3]:
            raise ValueError(f"a {m.shape[2]} x {m.shape[3]} map does not tile {h} x {w}")
        hc, wc = min(hc, s * m.shape[2]), min(wc, s * m.shape[3])
    grid[hc:] = 0
    grid[:, wc:] = 0
    c0 = 0
    for m in maps:
        s = h // m.shape[2]
        hk, wk = -(-hc // s), -(-wc // s)   # the coarse cells the covered part touches
        cells = m[:, :, :hk, :wk].transpose(2, 3, 0, 1)            # hk x wk x N x C_k
        tiles = np.broadcast_to(cells[:, None, :, None], (hk, s, wk, s, n, m.shape[1]))
        grid[:hc, :wc, :, c0:c0 + m.shape[1]] = tiles.reshape(hk * s, wk * s, n, -1)[:hc, :wc]
        c0 += m.shape[1]
    return out


def _blas_distances(emb, mean, cov_inv):
    d = emb - mean[:, None, :]
    return np.sqrt(np.maximum(np.sum(np.matmul(d, cov_inv) * d, axis=2), 0))


# Where the distances come from: on 32-bit ARM (no SIMD kernels in numpy's BLAS there) the native
# call, which reads half of each symmetric matrix, is 2.8x numpy's batched product on one core; on
# PCs numpy's BLAS (AVX2, FMA) is 2.6x the portable native build, which has no x86-only SIMD.
NATIVE_DISTANCES = platform.machine().startswith("arm")


def position_distances(emb, mean, cov_inv, release=None, native=None):
    """Mahalanobis distances of position-major embeddings.

    emb P x N x C, mean P x C, cov_inv P x C x C (float32; any strides) -> P x N float32, a step of
    POSITIONS_PER_STEP positions at a time, so that only that step's inverse covariances are read in
    at once; `release(start, stop)` is called after each. `native` (default NATIVE_DISTANCES) takes
    korvane.image.mahalanobis_distances, on C-contiguous step slices (a no-op for the memory-mapped
    cov_inv, a small copy for a transposed emb), else numpy's batched float32 product.
    """
    native = NATIVE_DISTANCES if native is None else native
    p_count, n, _ = emb.shape
    out = np.empty((p_count, n), np.float32)
    for start in range(0, p_count, POSITIONS_PER_STEP):
        stop = min(start + POSITIONS_PER_STEP, p_count)
        if native:
            step = [np.ascontiguousarray(a[start:stop], np.float32) for a in (emb, mean, cov_inv)]
            out[start:stop] = mahalanobis_distances(*step)
        else:
            out[start:stop] = _blas_distances(emb[start:stop], mean[start:stop], cov_inv[start:stop])
        if release is not None:
            release(start, stop)
    return out


def mahalanobis_maps(emb, mean, cov_inv, release=None):
    """emb N x C x H x W (array, or host tensor); mean P x C; cov_inv P x C x C (float32) -> N x H x W
    float32 distances. float32 products, each row's term summed in float64: within 1e-6 relative of
    float64 on the statistics training writes."""
    emb = np.asarray(emb)
    n, c, h, w = emb.shape
    dist = position_distances(emb.reshape(n, c, h * w).transpose(2, 0, 1), mean, cov_inv, release)
    return dist.T.reshape(n, h, w)


def _linear_taps(n_in, n_out):
    """Source indices and weights of torch's linear interpolation without corner alignment, in
    float32 as its CPU kernel computes them."""
    if n_in == n_out:
        i = np.arange(n_out)
        return i, i, np.ones(n_out, np.float32), np.zeros(n_out, np.float32)
    scale = np.float32(n_in) / np.float32(n_out)
    src = np.maximum(scale * (np.arange(n_out, dtype=np.float32) + np.float32(0.5)) - np.float32(0.5), 0)
    i0 = np.minimum(np.floor(src).astype(np.int64), n_in - 1)
    i1 = np.where(i0 < n_in - 1, i0 + 1, i0)
    w1 = np.clip(src - i0.astype(np.float32), 0, 1).astype(np.float32)
    return i0, i1, np.float32(1) - w1, w1


def upsample_bilinear(maps, size):
    """N x h x w float32 maps to N x size x size as torch's
    F.interpolate(..., mode="bilinear", align_corners=False) resizes them: along the rows first,
    then between rows."""
    maps = np.asarray(maps, np.float32)
    r0, r1, rw0, rw1 = _linear_taps(maps.shape[1], size)
    c0, c1, cw0, cw1 = _linear_taps(maps.shape[2], size)
    rows = maps[:, :, c0] * cw0 + maps[:, :, c1] * cw1
    return rows[:, r0] * rw0[:, None] + rows[:, r1] * rw1[:, None]


def _smoothed(upsampled):
    return [cv2.GaussianBlur(np.ascontiguousarray(a), (0, 0), SIGMA) for a in upsampled]


def _onnx_maps(blocks, paths, masks, stats, resize, batch, keep_images=False):
    """Smoothed score maps of the crops at `paths` through the ONNX blocks, with masks (booleans,
    resize x resize) and, if asked, the overlays' pictures. The network sees one crop at a time
    (OpenCV's buffers grow with the batch: b4 takes some 15 MB a crop); the distances take `batch`
    crops at a time."""
    maps, mask_out, pictures = [], [], []
    for start in range(0, len(paths), batch):
        chunk = range(start, min(start + batch, len(paths)))
        emb = None
        for k, i in enumerate(chunk):
            image = read_image(paths[i], resize)
            feats = blocks(image[None])
            if emb is None:
                p = feats[0].shape[2] * feats[0].shape[3]
                emb = np.empty((p, len(chunk), sum(f.shape[1] for f in feats)), np.float32)
            join_embedding(feats, out=emb[:, k:k + 1])
            if masks is not None:
                mask_out.append(read_mask(masks[i], resize)[0] > 0.5)
            if keep_images:
                pictures.append(display_bgr(image))
        h, w = feats[0].shape[2:]
        dist = position_distances(emb, stats.mean, stats.cov_inv, stats.release).T.reshape(-1, h, w)
        maps += _smoothed(upsample_bilinear(dist, resize))
    size = (0, resize, resize)
    return (np.stack(maps) if maps else np.zeros(size, np.float32),
            np.stack(mask_out) if mask_out else np.zeros(size, bool), pictures)


def _score_onnx(backbone, data_root, class_name, stats, resize, batch):
    blocks = OnnxBlocks(backbone)
    paths, labels, mask_paths = list_test_crops(data_root, class_name)
    maps, masks, pictures = _onnx_maps(blocks, paths, mask_paths, stats, resize, batch, keep_images=True)
    val_paths = _val_paths(data_root, class_name)
    val_maps = _onnx_maps(blocks, val_paths, None, stats, resize, batch)[0] if val_paths else None
    return paths, labels, maps, masks, pictures, val_paths, val_maps


# --- Crops through torch --------------------------------------------------------------------------


def _torch_backbone(arch):
    """(model, block positions) of efficientnet-<arch> as from_pretrained finds it."""
    import torch

    from korvane.anomfit import EfficientNetModified

    return EfficientNetModified.from_pretrained(f"efficientnet-{arch}").eval(), torch.tensor(BLOCKS[arch])


def embeddings(model, images, block_num):
    import torch

    from korvane.anomfit import embedding_concat

    with torch.no_grad():
        feats = model.extract_features(images, block_num)
    emb = feats[0]
    for f in feats[1:]:
        emb = embedding_concat(emb, f)
    return emb


def _torch_maps(model, dataset, block_num, stats, resize, batch, keep_images=False):
    """Smoothed resize x resize score maps of a dataset, with labels, masks and (if asked) the
    overlays' pictures."""
    import torch
    import torch.nn.functional as F

    from korvane.anomfit import denormalize

    maps, labels, masks, pictures = [], [], [], []
    for x, y, m in torch.utils.data.DataLoader(dataset, batch_size=batch):
        dist = mahalanobis_maps(embeddings(model, x, block_num), stats.mean, stats.cov_inv, stats.release)
        up = F.interpolate(torch.from_numpy(dist)[:, None], size=resize, mode="bilinear", align_corners=False)
        maps += _smoothed(up[:, 0].numpy())
        labels += [int(v) for v in y]
        masks.append(m[:, 0].numpy() > 0.5)
        if keep_images:
            for img in x:
                rgb = denormalize(img.permute(1, 2, 0).clone()).clamp(0, 1).numpy()
                pictures.append(np.ascontiguousarray((rgb[..., ::-1] * 255).astype(np.uint8)))
    size = (0, resize, resize)
    return (np.stack(maps) if maps else np.zeros(size, np.float32), labels,
            np.concatenate(masks) if masks else np.zeros(size, bool), pictures)


def _val_dataset(data_root, class_name, resize, work):
    """The val/good crops read as MVTecDataset reads test images (same resize filter and
    normalisation), through a tree in `work` whose test/good is the val folder. None without it."""
    from korvane.anomfit import MVTecDataset

    val = pathlib.Path(data_root, class_name, "val", "good").resolve()
    if not val.is_dir() or not any(p.suffix == ".png" for p in val.iterdir()):
        return None, []
    (work / class_name / "test").mkdir(parents=True)
    os.symlink(val, work / class_name / "test" / "good", target_is_directory=True)
    dataset = MVTecDataset(str(work), class_name=class_name, is_train=False, resize=resize)
    return dataset, [str(val / os.path.basename(p)) for p in dataset.x]


def _score_torch(arch, data_root, class_name, stats, resize, batch):
    from korvane.anomfit import MVTecDataset

    model, block_num = _torch_backbone(arch)
    dataset = MVTecDataset(str(data_root), class_name=class_name, is_train=False, resize=resize)
    maps, labels, masks, pictures = _torch_maps(model, dataset, block_num, stats, resize, batch, keep_images=True)
    with tempfile.TemporaryDirectory(prefix="korvane-val-") as work:
        val_data, val_paths = _val_dataset(data_root, class_name, resize, pathlib.Path(work))
        val_maps = None if val_data is None else _torch_maps(model, val_data, block_num, stats, resize, batch)[0]
    return list(dataset.x), labels, maps, masks, pictures, val_paths, val_maps


# --- Scoring --------------------------------------------------------------------------------------


def score(data_root, stats_file, out_dir, arch="b0", resize=128, class_name="rfid", batch=32, backbone=None):
    """Scores the test crops of an MVTec-style folder and sets a threshold from its val crops.

    The backbone is efficientnet-{arch} through torch as from_pretrained finds it (the caller picks
    the weights: the ones the statistics were trained with), or, with `backbone`, the ONNX file of
    its blocks that scripts/export_board.py wrote from those weights, run without torch. The
    threshold is the highest image score of the good crops in <data_root>/<class_name>/val/good (see
    pick_threshold): a test crop scoring above it is "defect". Without val crops there is no
    threshold and no verdict; the metrics remain.

    Parameters
    ----------
    data_root : path holding <class_name>/test/<type>/*.png and ground_truth/<type>/<stem>_mask.png
    stats_file : path of the pickled [mean P x C, cov_inv P x C x C] that training wrote; read
        through the memory-mappable copy beside it (Statistics), made on first use
    out_dir : folder for verdicts.csv, roc.png, histogram.png and the overlays (made if missing)
    arch : backbone variant, one of BLOCKS (torch only: the ONNX file holds its own blocks)
    resize : side the crops and masks are resized to (as in training; the ONNX file's input side)
    class_name : class folder
    batch : crops per forward pass (torch) or per step of the distances (ONNX, which runs the
        network one crop at a time)
    backbone : None for torch, or the path of an efficientnet-<arch>-blocks.onnx

    Returns
    -------
    Scores
    """
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    stats = Statistics(stats_file)
    run = _score_torch if backbone is None else _score_onnx
    paths, labels, maps, masks, pictures, val_paths, val_maps = run(
        arch if backbone is None else backbone, data_root, class_name, stats, resize, batch)
    image_scores = maps.reshape(len(maps), -1).max(axis=1)
    if val_maps is None:
        val_scores = np.zeros(0, np.float32)
        print(f"   no crops in {pathlib.Path(data_root, class_name, 'val', 'good')}: no threshold, "
              "no verdicts (the metrics need none)", flush=True)
    else:
        val_scores = val_maps.reshape(len(val_maps), -1).max(axis=1)

    types = [pathlib.Path(p).parent.name for p in paths]
    threshold = pick_threshold(val_scores)
    verdicts = None if threshold is None else verdicts_at(image_scores, threshold)
    fp_rate, miss_rate = (float("nan"),) * 2 if verdicts is None else rates(labels, verdicts)
    # The pixel measures' working arrays come and go before scikit-learn is imported for the
    # image-level ones, so that the two do not add up in a board's memory.
    pixel_measures = {"pixel_auc": pixel_auc(masks, maps), "aupro": aupro(masks, maps)}
    result = Scores(image_auc=_auc(labels, image_scores),
                    image_auc_by_type=image_auc_by_type(types, labels, image_scores), **pixel_measures,
                    threshold=threshold, fp_rate=fp_rate, miss_rate=miss_rate,
                    paths=paths, types=types, labels=labels, image_scores=image_scores,
                    verdicts=verdicts, val_paths=val_paths, val_scores=val_scores, written=[])
    result.written += [write_verdicts(result, out_dir / "verdicts.csv", pathlib.Path(data_root, class_name)),
                       plot_roc(result, out_dir / "roc.png"),
                       plot_histogram(result, out_dir / "histogram.png")]
    result.written += write_overlays(result, pictures, maps, out_dir)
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
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6, 4.5), dpi=100)
    FigureCanvasAgg(fig)  # draws without any display
    return fig, fig.add_subplot()


def plot_roc(result, path):
    """Image-level ROC curves: all defective crops, and each defect type, against the good ones."""
    from sklearn.metrics import roc_curve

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


def write_overlays(result, pictures, maps, out_dir):
    """Each test crop (8-bit BGR) beside its heat map, scores normalised over the whole set so that
    they compare."""
    written = []
    if not len(maps):
        return written
    lo, hi = maps.min(), maps.max()
    for i, (bgr, m) in enumerate(zip(pictures, maps)):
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
    parser.add_argument("--backbone", metavar="FILE.onnx", default=None,
                        help="the backbone's blocks as scripts/export_board.py wrote them from those "
                             "weights: scores without torch (--arch and --weights are then not used)")
    args = parser.parse_args(argv)
    if args.backbone is not None:
        result = score(args.data_root, args.stats_file, args.out_dir, resize=args.resize, backbone=args.backbone)
    else:
        with backbone_weights(f"efficientnet-{args.arch}", folder=args.weights):
            result = score(args.data_root, args.stats_file, args.out_dir, args.arch, args.resize)
    for line in result.table():
        print(line)
    print(f"{len(result.written)} files in {args.out_dir}: verdicts.csv, roc.png, histogram.png and "
          f"{len(result.written) - 3} overlays")
    return result


if __name__ == "__main__":
    main()
