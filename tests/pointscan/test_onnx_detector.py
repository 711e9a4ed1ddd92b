"""PointScan on a YOLOv5 detector exported to ONNX and run by OpenCV's DNN module, without torch.

The torch-free tests use a tiny detector committed under data/ together with the records the model
hub's wrapper gave for its weight file on a few synthetic photographs; one of them runs with torch's
import refused. Both files are made by this file (`PYTHONPATH=. .venv/bin/python
tests/pointscan/test_onnx_detector.py`, with torch, YOLOv5 and onnx). The comparison tests export a detector here
(the committed trained one when it exists, else a tiny random one) through scripts/export_board.py
and compare the ONNX path with the hub's on the same photographs; they need torch, YOLOv5 and onnx.
"""

import contextlib
import importlib.util
import json
import os
import pathlib
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvane.pointscan import PointScan
from reference.platform import MISSING, NEEDS_TORCH
from reference.pointscan import YOLOV5N_LAYERS

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DATA = HERE / "data"
TINY_ONNX = DATA / "tiny_detector.onnx"
TINY_RECORDS = DATA / "tiny_detector_records.json"
TRAINED = ROOT / "examples" / "models" / "tag_detector.pt"
# The committed detector takes 320 x 320; the hub's records were taken at that size.
TINY_SIZE = 320
GOLDEN_SEEDS = (0, 1, 2)
SCENE_SEEDS = (0, 1, 2, 3)
BOX_TOLERANCE = 0.5  # pixels


def synthetic_photo(seed, size=640):
    """A 640 x 640 grey photograph of light cards with dark corner marks on a textured ground, made
    from integer arithmetic only, so that it is the same on every platform and library version."""
    y, x = np.mgrid[:size, :size].astype(np.uint32)
    h = (x * np.uint32(73856093)) ^ (y * np.uint32(19349663)) ^ np.uint32((seed * 83492791) & 0xFFFFFFFF)
    h ^= h >> np.uint32(13)
    h *= np.uint32(0x5BD1E995)
    h ^= h >> np.uint32(15)
    img = (50 + (h & np.uint32(63))).astype(np.uint8)
    state = seed + 1
    for _ in range(4):
        state = (state * 1103515245 + 12345) % 2**31
        x0, y0 = 20 + state % 420, 20 + (state // 420) % 460
        w, hh = 110 + state % 70, 80 + (state // 7) % 60
        img[y0:y0 + hh, x0:x0 + w] = 215
        for mx, my in ((x0 + 8, y0 + 8), (x0 + w - 20, y0 + 8), (x0 + w - 20, y0 + hh - 20), (x0 + 8, y0 + hh - 20)):
            img[my:my + 12, mx:mx + 12] = 35
    return img


def record_tuples(records):
    """(label, cls, box, conf) of each record, as plain numbers."""
    return [(r["label"], r["cls"].item(), [v.item() for v in r["box"]], r["conf"].item()) for r in records]


# How far OpenCV's and torch's float32 convolutions may move a score (seen: up to 4e-5 on a random
# network, whose activations are large).
SCORE_NOISE = 1e-4


def iou(a, b):
    w = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    h = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def near_rounding(score):
    return f"{score - SCORE_NOISE:.2f}" != f"{score + SCORE_NOISE:.2f}"


def compare_records(ours, want, conf=0.25, iou_thres=0.45):
    """Checks two detectors' records as equal up to the float noise of two convolution libraries:
    a record may be missing from one side only if its score is within that noise of the threshold
    or its IoU with a kept box of its class is within it of the suppression threshold; neighbours
    may swap only if their scores are that close; a label may differ only if its score is that
    close to a rounding edge. Returns the number of such differences."""
    def close(a, b):
        return a[1] == b[1] and max(abs(x - y) for x, y in zip(a[2], b[2])) <= BOX_TOLERANCE and \
            abs(a[3] - b[3]) <= SCORE_NOISE

    pairs, used = [], set()
    for i, rec in enumerate(ours):
        options = [j for j, other in enumerate(want) if j not in used and close(rec, other)]
        if options:
            j = min(options, key=lambda j: max(abs(x - y) for x, y in zip(rec[2], want[j][2])))
            used.add(j)
            pairs.append((i, j))
    matched_ours = {i for i, _ in pairs}

    def excused(rec, others):
        return abs(rec[3] - conf) <= SCORE_NOISE or any(
            other[1] == rec[1] and abs(iou(rec[2], other[2]) - iou_thres) <= 1e-3 for other in others)

    noise = 0
    for side, records, others, matched in (("ours", ours, want, matched_ours), ("hub", want, ours, used)):
        for k, rec in enumerate(records):
            if k not in matched:
                assert excused(rec, others), f"record {k} of {side} has no counterpart: {rec}"
                noise += 1
    for (i1, j1), (i2, j2) in zip(pairs, pairs[1:]):
        if j2 < j1:
            assert abs(ours[i1][3] - ours[i2][3]) <= SCORE_NOISE, f"records {i1} and {i2} are out of order"
            noise += 1
    for i, j in pairs:
        if ours[i][0] != want[j][0]:
            assert near_rounding(want[j][3]), f"labels differ: {ours[i][0]!r} for {want[j][0]!r}"
            noise += 1
    assert len(pairs) >= 0.9 * max(len(ours), len(want))
    return noise


# --- without torch ----------------------------------------------------------------------------

BLOCK_TORCH = """
import importlib.abc, sys

class RefuseTorch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("torch", "torchvision"):
            raise ImportError(f"importing {name} is refused here")

sys.meta_path.insert(0, RefuseTorch())
"""


def run_without_torch(code):
    """Runs `code` in a fresh interpreter that refuses to import torch; returns its stdout."""
    script = BLOCK_TORCH + textwrap.dedent(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(HERE)]))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


def test_committed_detector_gives_the_hub_s_records_without_torch():
    out = run_without_torch(f"""
        import json, sys
        import numpy as np
        from korvane.pointscan import PointScan
        from test_onnx_detector import synthetic_photo, record_tuples

        scan = PointScan({str(TINY_ONNX)!r}, device="cpu")
        records = {{}}
        for seed in {GOLDEN_SEEDS!r}:
            records[seed] = record_tuples(scan.model(synthetic_photo(seed)).crop(save=False))
        # The whole call, down to the crops, on the equalised photograph's detections.
        crops, corners, marks = scan(synthetic_photo(0))
        assert len(crops) == len(corners) == len(marks)
        print(json.dumps({{"records": records, "torch": "torch" in sys.modules,
                          "boxes": scan.crop_xy_list, "keypoints": len(scan.keypoint_list)}}))
    """)
    result = json.loads(out)
    assert result["torch"] is False
    want = json.loads(TINY_RECORDS.read_text())
    assert want["size"] == TINY_SIZE
    for seed in GOLDEN_SEEDS:
        assert len(want["records"][str(seed)]) > 3
        compare_records(result["records"][str(seed)], want["records"][str(seed)])
    assert result["keypoints"] > 0 and result["boxes"]


@pytest.fixture(scope="module")
def tiny_scan():
    return PointScan(str(TINY_ONNX), device="cpu")


@pytest.mark.parametrize("device, ok", [
    ("cpu", True), ("cpu:0", True),
    ("cuda:0", False), ("cuda", False), ("CPU", False), ("", False), (None, False), (0, False),
])
def test_device(device, ok):
    if ok:
        scan = PointScan(str(TINY_ONNX), device=device)
        assert scan.model.to(device) is scan.model
    else:
        with pytest.raises(ValueError, match=r"runs on the CPU through OpenCV's DNN module; pass device=\"cpu\""):
            PointScan(str(TINY_ONNX), device=device)


def test_the_default_device_is_refused_with_the_way_out():
    with pytest.raises(ValueError, match=r"^device 'cuda:0': the ONNX detector runs on the CPU"):
        PointScan(str(TINY_ONNX))


# --- ONNX files: the metadata, and files that are not what they claim ---------------------------

def fields(data):
    """The top-level protobuf fields of `data` as (number, wire type, raw bytes of the field)."""
    out, pos = [], 0

    def varint():
        nonlocal pos
        value = shift = 0
        while True:
            b = data[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value

    while pos < len(data):
        start = pos
        tag = varint()
        wire = tag & 7
        if wire == 0:
            varint()
        elif wire == 2:
            size = varint()
            pos += size
        else:
            pos += 8 if wire == 1 else 4
        out.append((tag >> 3, wire, data[start:pos]))
    return out


def encode_varint(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        out.append(b | (0x80 if value else 0))
        if not value:
            return bytes(out)


def metadata_entry(key, value):
    body = b"\x0a" + encode_varint(len(key)) + key.encode() + b"\x12" + encode_varint(len(value)) + value.encode()
    return b"\x72" + encode_varint(len(body)) + body  # field 14, length-delimited


def with_metadata(tmp_path, metadata, name="detector.onnx"):
    """The committed detector with its metadata replaced by `metadata` (key: value)."""
    kept = b"".join(raw for number, _, raw in fields(TINY_ONNX.read_bytes()) if number != 14)
    path = tmp_path / name
    path.write_bytes(kept + b"".join(metadata_entry(k, v) for k, v in metadata.items()))
    return path


def test_committed_metadata_is_yolov5_s():
    scan = PointScan(str(TINY_ONNX), device="cpu")
    assert scan.model.names == {0: "RFID", 1: "KP"}
    assert scan.model.stride == 32 and scan.model.input_shape == (TINY_SIZE, TINY_SIZE)


NAMES = "{0: 'RFID', 1: 'KP'}"


@pytest.mark.parametrize("metadata, message", [
    ({}, r"carries no class names \('names'\) in its metadata; YOLOv5's ONNX export writes it"),
    ({"names": NAMES}, r"carries no stride \('stride'\) in its metadata"),
    ({"stride": "32"}, r"carries no class names"),
    ({"names": "{0: RFID}", "stride": "32"}, r"class names in the ONNX file's metadata are not a Python literal"),
    ({"names": "__import__('os')", "stride": "32"}, r"not a Python literal"),
    ({"names": "{'RFID', 'KP'}", "stride": "32"}, r"are a set, not a dict or a list"),
    ({"names": "{}", "stride": "32"}, r"lists no class names"),
    ({"names": "{0: 'RFID', 2: 'KP'}", "stride": "32"}, r"not numbered 0 to 1"),
    ({"names": "{0: 'RFID', 1: 7}", "stride": "32"}, r"class name 1 in the ONNX file's metadata is not a str"),
    ({"names": NAMES, "stride": "x"}, r"stride in the ONNX file's metadata is not a positive integer"),
    ({"names": NAMES, "stride": "0"}, r"not a positive integer"),
])
def test_metadata_that_does_not_name_the_classes_is_refused(tmp_path, metadata, message):
    path = with_metadata(tmp_path, metadata)
    with pytest.raises(ValueError, match=message):
        PointScan(str(path), device="cpu")


def test_names_as_a_list_and_the_last_of_repeated_keys(tmp_path):
    path = with_metadata(tmp_path, {"names": "['RFID', 'KP']", "stride": "32"})
    assert PointScan(path, device="cpu").model.names == {0: "RFID", 1: "KP"}  # a path object, too
    data = path.read_bytes() + metadata_entry("names", "{0: 'A', 1: 'B'}")
    path.write_bytes(data)
    assert PointScan(str(path), device="cpu").model.names == {0: "A", 1: "B"}


def test_names_that_do_not_fit_the_network_fail_at_the_call(tmp_path):
    path = with_metadata(tmp_path, {"names": "['RFID', 'KP', 'other']", "stride": "32"})
    scan = PointScan(str(path), device="cpu")
    message = r"shape \(1, \d+, 7\); a detector with 3 class names gives 1 x candidates x 8"
    with pytest.raises(ValueError, match=message):
        scan(synthetic_photo(0))


def corrupt(data):
    """Files that are not ONNX models, each a way a download or a copy goes wrong."""
    graph = next(raw for number, _, raw in fields(data) if number == 7)
    return {
        "empty": b"",
        "text": b"this is not a model\n",
        "truncated": data[: len(data) // 2],
        "first bytes": data[:7],
        "huge length": b"\x3a\xff\xff\xff\xff\x0f" + data,
        "group wire type": b"\x0b" + data,
        "over-long number": b"\x08" + b"\xff" * 10 + b"\x01",
        "field number 0": b"\x02\x00" + data,
        "no graph": b"".join(raw for number, _, raw in fields(data) if number != 7),
        "graph cut short": data[: data.index(graph) + len(graph) // 3],
    }


@pytest.mark.parametrize("kind", list(corrupt(TINY_ONNX.read_bytes()) if TINY_ONNX.exists() else []))
def test_a_file_that_is_no_onnx_model_is_a_clear_error(tmp_path, kind):
    path = tmp_path / "broken.onnx"
    path.write_bytes(corrupt(TINY_ONNX.read_bytes())[kind])
    with pytest.raises(ValueError, match=r"broken\.onnx: not a well-formed ONNX model: "):
        PointScan(str(path), device="cpu")


def test_a_missing_file_and_other_weights(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"no such ONNX file: '.*nothing\.onnx'"):
        PointScan(str(tmp_path / "nothing.onnx"), device="cpu")
    # The suffix decides, in any case; an ONNX-looking folder is no file.
    (tmp_path / "folder.ONNX").mkdir()
    with pytest.raises(FileNotFoundError):
        PointScan(str(tmp_path / "folder.ONNX"), device="cpu")


# --- bad images and bad network answers -----------------------------------------------------

@pytest.mark.parametrize("image, error, message", [
    (np.zeros((64, 64), np.float32), TypeError, r"image: expected a uint8 array, got float32"),
    (np.zeros((64, 64), np.int8), TypeError, r"expected a uint8 array, got int8"),
    ([[1, 2], [3, 4]], TypeError, r"image: expected a numpy array, got list"),
    ("photo.jpg", TypeError, r"expected a numpy array, got str"),
    (np.zeros(64, np.uint8), ValueError, r"expected 2 or 3 dimensions, got 1"),
    (np.zeros((2, 2, 2, 2), np.uint8), ValueError, r"expected 2 or 3 dimensions, got 4"),
    (np.zeros((64, 64, 2), np.uint8), ValueError, r"expected 1, 3 or 4 channels, got 2"),
    (np.zeros((0, 64), np.uint8), ValueError, r"at least one row and one column"),
    (np.zeros((1, 5000), np.uint8), ValueError, r"leaves nothing at the network's size"),
    ([], ValueError, r"ims: expected at least one image"),
])
def test_images_the_detector_cannot_take(tiny_scan, image, error, message):
    with pytest.raises(error, match=message):
        tiny_scan.model(image)


@pytest.mark.parametrize("image", [
    np.full((480, 640), 90, np.uint8),                      # grey, not square
    np.full((640, 640, 3), 90, np.uint8),                   # channels last
    np.full((640, 640, 4), 90, np.uint8),                   # a fourth channel is dropped
    np.full((3, 200, 300), 90, np.uint8),                   # channels first
    np.full((640, 640, 3), 90, np.uint8)[:, ::-1],          # a reversed view
    np.asfortranarray(np.full((300, 200), 90, np.uint8)),
], ids=["grey", "hwc", "hwca", "chw", "reversed", "fortran"])
def test_images_of_other_layouts(tiny_scan, image):
    results = tiny_scan.model(image)
    assert results.ims[0].shape[2] == 3 and results.pred[0].shape[1] == 6
    for r in results.crop(save=False):
        assert r["im"].ndim == 3


class FakeNet:
    """Stands in for the cv2.dnn network: keeps the blob it was given, answers `out`."""

    def __init__(self, out):
        self.out, self.blob = out, None

    def setInput(self, blob):
        self.blob = blob

    def forward(self):
        return self.out


@pytest.mark.parametrize("out, message", [
    (None, r"the network returned a NoneType, not an array of 1 x candidates x 7 float32 values"),
    (np.zeros((1, 10, 7)), r"the network returned float64 values, not float32"),
    (np.zeros((1, 10, 7), np.float16), r"float16 values, not float32"),
    (np.zeros((10, 7), np.float32), r"shape \(10, 7\); a detector with 2 class names gives 1 x candidates x 7"),
    (np.zeros((2, 10, 7), np.float32), r"shape \(2, 10, 7\)"),
    (np.zeros((1, 10, 6), np.float32), r"shape \(1, 10, 6\)"),
    (np.zeros((1, 10, 7, 1), np.float32), r"shape \(1, 10, 7, 1\)"),
])
def test_network_answers_that_are_not_detections(tiny_scan, monkeypatch, out, message):
    monkeypatch.setattr(tiny_scan.model, "net", FakeNet(out))
    with pytest.raises(ValueError, match=message):
        tiny_scan.model(synthetic_photo(0))


@pytest.mark.parametrize("fill", [np.nan, np.inf, -np.inf, 1e30, 0.0])
def test_extreme_network_values_never_crash(tiny_scan, monkeypatch, fill):
    out = np.full((1, 6300, 7), fill, np.float32)
    out[0, ::2, 4:] = 0.9  # half of them confident, with extreme boxes
    monkeypatch.setattr(tiny_scan.model, "net", FakeNet(out))
    results = tiny_scan.model(synthetic_photo(0))
    for r in results.crop(save=False):
        assert r["label"].split(" ")[0] in ("RFID", "KP") and r["im"].ndim == 3
    # A layout OpenCV might hand back: not contiguous.
    monkeypatch.setattr(tiny_scan.model, "net", FakeNet(np.repeat(out, 2, axis=2)[:, :, ::2]))
    assert len(tiny_scan.model(synthetic_photo(0)).pred[0]) == len(results.pred[0])


@pytest.mark.parametrize("name, value, message", [
    ("conf", 1.5, r"conf must be between 0 and 1"), ("conf", float("nan"), r"conf must be between 0 and 1"),
    ("iou", -0.1, r"iou must be between 0 and 1"), ("max_det", -1, r"max_det must not be negative"),
])
def test_settings_out_of_range(tiny_scan, monkeypatch, name, value, message):
    monkeypatch.setattr(tiny_scan.model, name, value)
    with pytest.raises(ValueError, match=message):
        tiny_scan.model(synthetic_photo(0))


def test_crop_writes_no_files(tiny_scan, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    results = tiny_scan.model(synthetic_photo(0))
    with pytest.raises(ValueError, match=r"write no files: call crop\(save=False\)"):
        results.crop()
    assert results.crop(save=False) and os.listdir(tmp_path) == []


# --- against the model hub (torch, YOLOv5, onnx) ---------------------------------------------

needs_export = pytest.mark.skipif(
    bool(MISSING) or importlib.util.find_spec("yolov5") is None or importlib.util.find_spec("onnx") is None,
    reason=NEEDS_TORCH if MISSING else "needs YOLOv5 (requirements/models.txt) and onnx (requirements/export.txt)")

@contextlib.contextmanager
def yolov5_env(workdir):
    """`workdir` as the working directory with "yolov5" linked to the package's tree, the package's
    `ultralytics` import stood in for (the real one installs packages at run time), a private
    configuration folder, and no network."""
    with pytest.MonkeyPatch.context() as mp:
        def refuse(self, address):
            raise AssertionError(f"network access attempted: {address!r}")

        mp.setattr(socket.socket, "connect", refuse)
        mp.setenv("HF_HUB_OFFLINE", "1")
        (workdir / "config").mkdir(exist_ok=True)
        mp.setenv("YOLOV5_CONFIG_DIR", str(workdir / "config"))
        from examples.detector import standins

        for name, module in standins()["ultralytics"].items():
            mp.setitem(sys.modules, name, module)
        mp.setattr(sys, "path", list(sys.path))
        import yolov5

        if not (workdir / "yolov5").exists():
            os.symlink(os.path.dirname(yolov5.__file__), workdir / "yolov5")
        mp.chdir(workdir)
        yield


def tiny_detector(width, depth, photos, objectness, seed=0):
    """A randomly initialised two-class YOLOv5 detector ("RFID", "KP") whose scores differ from box to
    box: random weights shrink the activations layer by layer to nearly nothing, so the batch norms
    take their statistics from `photos`; the objectness bias is raised by `objectness`."""
    import torch
    from yolov5.models.yolo import DetectionModel

    torch.manual_seed(seed)
    net = DetectionModel({"nc": 2, "depth_multiple": depth, "width_multiple": width, **YOLOV5N_LAYERS}, ch=3, nc=2)
    net.names = {0: "RFID", 1: "KP"}
    for m in net.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.momentum = None  # a plain average over the photographs
            m.reset_running_stats()
    net.train()
    with torch.no_grad():
        for photo in photos:
            net(torch.from_numpy(np.repeat(photo[None, None], 3, axis=1).astype(np.float32) / 255))
        detect = net.model[-1]
        for conv in detect.m:
            conv.bias.view(detect.na, -1)[:, 4] += objectness
    return net.eval()


def allowed_classes(net):
    return sorted({type(m) for m in net.modules()}, key=str)


def export_board():
    spec = importlib.util.spec_from_file_location("export_board", ROOT / "scripts" / "export_board.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def export_onnx(weights, allowed, folder, imgsz=640):
    """The ONNX export of `weights` through scripts/export_board.py, into `folder`."""
    import torch

    return export_board().export_detector(weights, folder / "onnx", imgsz=imgsz,
                                          workdir=torch.serialization.safe_globals(allowed))


# Loading YOLOv5 weights through the hub warns about its use of deprecated torch calls.
HUB_WARNINGS = [pytest.mark.filterwarnings("ignore::FutureWarning"), pytest.mark.filterwarnings("ignore::UserWarning"),
                pytest.mark.filterwarnings("ignore::DeprecationWarning")]


def hub_warnings(test):
    for mark in HUB_WARNINGS:
        test = mark(test)
    return test


@pytest.fixture(scope="module", params=["tiny", "trained"])
def pair(request, tmp_path_factory):
    """(hub PointScan on the .pt, PointScan on its ONNX export) of a tiny random detector or of the
    committed trained one."""
    if MISSING or importlib.util.find_spec("yolov5") is None or importlib.util.find_spec("onnx") is None:
        pytest.skip(NEEDS_TORCH if MISSING else "needs YOLOv5 (requirements/models.txt) and onnx "
                    "(requirements/export.txt)")
    if request.param == "trained" and not TRAINED.exists():
        pytest.skip(f"no trained detector at {TRAINED.relative_to(ROOT)}")
    import torch

    from examples.tagscene import make_scene

    folder = tmp_path_factory.mktemp(f"pair-{request.param}")
    threads = torch.get_num_threads()
    torch.set_num_threads(min(threads, 4))
    try:
        with yolov5_env(folder):
            if request.param == "tiny":
                net = tiny_detector(0.125, 0.33, [make_scene(seed).photo for seed in range(10, 14)], objectness=1.5)
                weights = folder / "tiny.pt"
                torch.save({"model": net, "epoch": -1}, weights)
                allowed = allowed_classes(net)
            else:
                from examples.detector import checkpoint_classes

                weights, allowed = TRAINED, checkpoint_classes(TRAINED)
            onnx_file = export_onnx(weights, allowed, folder)
            with torch.serialization.safe_globals(allowed):
                hub = PointScan(str(weights), device="cpu")
            yield hub, PointScan(str(onnx_file), device="cpu")
    finally:
        torch.set_num_threads(threads)


@hub_warnings
@pytest.mark.parametrize("seed", SCENE_SEEDS)
def test_same_records_as_the_hub(pair, seed):
    from examples.tagscene import make_scene

    hub, ours = pair
    assert type(hub.model).__name__ == "AutoShape"
    assert ours.model.names == dict(hub.model.names)
    img = hub.preprocess_image_for_det(make_scene(seed).photo)
    hub_records = hub.model(img).crop(save=False)
    our_records = ours.model(img).crop(save=False)
    assert len(hub_records) > 0
    compare_records(record_tuples(our_records), record_tuples(hub_records))
    assert list(our_records[0]) == list(hub_records[0]) == ["box", "conf", "cls", "label", "im"]
    assert [type(v) for v in our_records[0]["box"]] == [np.float32] * 4


def truncated_boxes_agree(ours, want):
    """Whole-pixel boxes [xmin, xmax, ymin, ymax] alike but where an edge lies within float noise of
    a whole pixel (truncation may then fall either way)."""
    assert len(ours) == len(want)
    for a, b in zip(ours, want):
        assert all(abs(x - y) <= 1 for x, y in zip(a, b)), (a, b)
    return sum(a != b for a, b in zip(ours, want))


@hub_warnings
@pytest.mark.parametrize("seed", SCENE_SEEDS)
def test_same_crops_corners_and_marks_as_the_hub(pair, seed):
    from examples.tagscene import CLASS_NAMES, make_scene

    hub, ours = pair
    scene = make_scene(seed)
    hub.anomaly_classes = ours.anomaly_classes = CLASS_NAMES
    img = hub.preprocess_image_for_det(scene.photo)
    if compare_records(record_tuples(ours.model(img).crop(save=False)), record_tuples(hub.model(img).crop(save=False))):
        pytest.skip("a record differs by float noise here, so the crops may differ by a detection")
    # Crops with more than four keypoints are clustered by k-means, seeded from NumPy's global
    # generator: the same seed for both calls.
    state = np.random.get_state()
    try:
        np.random.seed(seed)
        want = hub(scene.photo, scene.labels)
        np.random.seed(seed)
        got = ours(scene.photo, scene.labels)
    finally:
        np.random.set_state(state)
    # Boxes are truncated to whole pixels before anything reads them: a thousandth of a pixel
    # changes nothing after that, unless an edge sits right at a whole pixel.
    moved = truncated_boxes_agree(ours.crop_xy_list, hub.crop_xy_list)
    moved += truncated_boxes_agree([[k[1], k[1], k[2], k[2]] for k in ours.keypoint_list],
                                   [[k[1], k[1], k[2], k[2]] for k in hub.keypoint_list])
    assert [k[0] for k in ours.keypoint_list] == [k[0] for k in hub.keypoint_list]
    assert len(got[0]) == len(want[0]) and len(got[0]) == len(got[1]) == len(got[2])
    same = 0
    for crop, corners, mark, hub_crop, hub_corners, hub_mark in zip(*got, *want):
        assert np.abs(corners - hub_corners).max() <= 0.5 + 1e-9
        if np.array_equal(corners, hub_corners):
            np.testing.assert_array_equal(crop, hub_crop)
            assert mark == hub_mark
            same += 1
    assert moved or same == len(got[0])


needs_yolov5 = pytest.mark.skipif(bool(MISSING) or importlib.util.find_spec("yolov5") is None,
                                  reason=NEEDS_TORCH if MISSING else "needs YOLOv5 (requirements/models.txt)")


def candidates(seed, n=6300, side=TINY_SIZE):
    """A network answer of n candidates in clusters, with continuous scores (no ties)."""
    rng = np.random.default_rng(seed)
    out = np.zeros((1, n, 7), np.float32)
    centres = rng.uniform(0, side, (40, 2))
    out[0, :, :2] = centres[rng.integers(0, 40, n)] + rng.normal(0, 6, (n, 2))
    out[0, :, 2:4] = rng.uniform(8, 60, (n, 2))
    out[0, :, 4:] = rng.uniform(0, 1, (n, 3)) ** 2
    return out


@needs_yolov5
@hub_warnings
@pytest.mark.parametrize("settings", [
    {}, {"agnostic": True}, {"multi_label": True}, {"classes": [1]}, {"max_det": 7}, {"conf": 0.5, "iou": 0.3},
    {"conf": 0.0, "iou": 1.0},
], ids=repr)
def test_postprocessing_matches_yolov5_s_on_one_network_answer(tiny_scan, monkeypatch, tmp_path, settings):
    """Filtering, suppression and scaling back to the photograph agree bit for bit with YOLOv5's own
    functions when both get the same network answer."""
    import torch

    with yolov5_env(tmp_path):
        from yolov5.utils.general import non_max_suppression, scale_boxes

        out = candidates(len(settings))
        monkeypatch.setattr(tiny_scan.model, "net", FakeNet(out))
        for key, value in settings.items():
            monkeypatch.setattr(tiny_scan.model, key, value)
        photo = synthetic_photo(1)[:600]  # not square: padded and scaled
        got = tiny_scan.model(photo).pred[0]
        m = tiny_scan.model
        want = non_max_suppression(torch.from_numpy(out), m.conf, m.iou, m.classes, m.agnostic, m.multi_label,
                                   max_det=m.max_det)[0]
        scale_boxes((TINY_SIZE, TINY_SIZE), want[:, :4], photo.shape)
    assert len(got) > 0
    np.testing.assert_array_equal(got, want.numpy())


@needs_yolov5
@hub_warnings
@pytest.mark.parametrize("shape", [(640, 640), (480, 640), (333, 517), (700, 90), (3, 200, 300), (64, 48, 4)])
def test_letterbox_gives_the_wrapper_s_network_input(tiny_scan, monkeypatch, tmp_path, shape):
    """On a network that takes any size, the input is the wrapper's letterbox, bit for bit, and the
    boxes come back as the wrapper scales them."""
    import torch

    img = np.random.default_rng(len(shape)).integers(0, 255, shape, dtype=np.uint8)
    net = FakeNet(candidates(5, side=200))
    monkeypatch.setattr(tiny_scan.model, "net", net)
    monkeypatch.setattr(tiny_scan.model, "input_shape", None)
    got = tiny_scan.model(img)

    with yolov5_env(tmp_path):
        from yolov5.models.common import AutoShape

        seen = {}

        class Network(torch.nn.Module):
            """What AutoShape wraps: returns the same answer and keeps its input."""

            def __init__(self):
                super().__init__()
                self.model = torch.nn.Sequential(torch.nn.Identity())
                self.stride = torch.tensor([8.0, 16.0, 32.0])
                self.names = tiny_scan.model.names
                self.weight = torch.nn.Parameter(torch.zeros(1))

            def forward(self, x, augment=False):
                seen["x"] = x
                return (torch.from_numpy(net.out),)

        want = AutoShape(Network(), verbose=False)(img)
    np.testing.assert_array_equal(net.blob, seen["x"].numpy())
    assert got.s == tuple(want.s)
    np.testing.assert_array_equal(got.pred[0], want.pred[0].numpy())
    np.testing.assert_array_equal(got.ims[0], want.ims[0])
    for o, w in zip(got.crop(save=False), want.crop(save=False)):
        assert o["label"] == w["label"]
        np.testing.assert_array_equal(o["im"], w["im"])


def test_no_grad_wraps_the_onnx_detector_only_when_torch_is_loaded(tiny_scan, monkeypatch):
    if MISSING:
        pytest.skip(NEEDS_TORCH)
    import torch

    log = []

    class Manager:
        def __enter__(self):
            log.append("enter")

        def __exit__(self, exc_type, exc, tb):
            log.append(("exit", exc_type))

    monkeypatch.setattr(torch, "no_grad", Manager)
    img = tiny_scan.preprocess_image_for_det(synthetic_photo(0))
    tiny_scan.load_obj_det_result(img)
    assert log == ["enter", ("exit", None)]
    # The detector's own error passes through the block unchanged.
    log.clear()
    monkeypatch.setattr(tiny_scan.model, "net", FakeNet(np.zeros((1, 5, 9), np.float32)))
    with pytest.raises(ValueError, match=r"the network returned an array of shape \(1, 5, 9\)"):
        tiny_scan.load_obj_det_result(img)
    assert log == ["enter", ("exit", ValueError)]


@pytest.mark.parametrize("kind, ok", [("cpu", True), ("cuda", False), ("meta", False)])
def test_torch_devices(kind, ok):
    if MISSING:
        pytest.skip(NEEDS_TORCH)
    import torch

    if ok:
        assert PointScan(str(TINY_ONNX), device=torch.device(kind)).model.path == str(TINY_ONNX)
    else:
        with pytest.raises(ValueError, match=rf"device device\(type='{kind}'\): the ONNX detector runs on the CPU"):
            PointScan(str(TINY_ONNX), device=torch.device(kind))


@pytest.mark.skipif(bool(MISSING) or importlib.util.find_spec("onnx") is None,
                    reason=NEEDS_TORCH if MISSING else "needs onnx (requirements/export.txt)")
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_backbone_export_gives_the_three_blocks_torch_gives(tmp_path, monkeypatch):
    """efficientnet-b0's blocks 3, 5 and 11 from a folder of own (here random) weights: OpenCV gives
    torch's features for a batch of two, and the metadata names the weights."""
    # A hub cache that holds the file would win over the folder (other tests place one).
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "empty_torch_home"))
    import onnx
    import torch
    from efficientnet_pytorch import EfficientNet

    from examples.weights import backbone_weights, weights_file_name
    from korvane.anomfit import EfficientNetModified

    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(1)
        torch.save(EfficientNet.from_name("efficientnet-b0").state_dict(),
                   tmp_path / weights_file_name("efficientnet-b0"))
    path, text = export_board().export_backbone("b0", tmp_path / "out", folder=tmp_path)
    assert text == f"own weights in {tmp_path}"
    meta = {p.key: p.value for p in onnx.load(str(path), load_external_data=False).metadata_props}
    assert meta == {"weights": text, "arch": "b0", "blocks": "[3, 5, 11]", "input_size": "128"}

    import cv2

    net = cv2.dnn.readNetFromONNX(str(path))
    x = np.random.default_rng(0).random((2, 3, 128, 128), dtype=np.float32)
    net.setInput(x)
    names = ["block3", "block5", "block11"]
    got = dict(zip(names, net.forward(names)))
    with backbone_weights("efficientnet-b0", folder=tmp_path):
        model = EfficientNetModified.from_pretrained("efficientnet-b0").eval()
    with torch.no_grad():
        want = model.extract_features(torch.from_numpy(x), torch.tensor([3, 5, 11]))
    for name, w in zip(names, want):
        w = w.numpy()
        assert got[name].shape == w.shape
        assert np.abs(got[name] - w).max() <= 1e-5 * np.abs(w).max(), name


# --- the committed data ----------------------------------------------------------------------

def write_data():
    """Makes data/tiny_detector.onnx and the hub's records for it (needs torch, YOLOv5 and onnx):
    a two-class detector small enough to commit (about 250 kB at 320 x 320), with batch-norm
    statistics from the synthetic photographs."""
    import shutil
    import tempfile

    import torch

    folder = pathlib.Path(tempfile.mkdtemp(prefix="korvane-tiny-"))
    try:
        with yolov5_env(folder):
            photos = [synthetic_photo(seed) for seed in range(100, 104)]
            net = tiny_detector(0.03, 0.1, photos, objectness=3.0)
            weights = folder / "tiny.pt"
            torch.save({"model": net, "epoch": -1}, weights)
            onnx_file = export_onnx(weights, allowed_classes(net), folder, imgsz=TINY_SIZE)
            with torch.serialization.safe_globals(allowed_classes(net)):
                hub = torch.hub.load("yolov5", "custom", path=str(weights), force_reload=True, source="local")
            records = {seed: record_tuples(hub(synthetic_photo(seed), size=TINY_SIZE).crop(save=False))
                       for seed in GOLDEN_SEEDS}
        DATA.mkdir(exist_ok=True)
        shutil.copyfile(onnx_file, TINY_ONNX)
        TINY_RECORDS.write_text(json.dumps({"size": TINY_SIZE, "records": records}, indent=1) + "\n")
        print(f"{TINY_ONNX} ({TINY_ONNX.stat().st_size} bytes); records: "
              f"{ {seed: len(r) for seed, r in records.items()} }")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.path.insert(0, str(ROOT))
    write_data()
