"""One group of fuzz calls, run in a child process by test_fuzz.py.

    python fuzz_worker.py GROUP EXAMPLES JOURNAL WORKDIR

Every public callable of the group is driven by Hypothesis with arrays of every dtype, 0 to 4
dimensions, empty and one-sample shapes, strided, reversed, broadcast and read-only views, and
values of the wrong type. Before each call the journal gets a line naming the call and its input,
so that when the process dies (segfault, abort, sanitizer report) or hangs, the parent can say which
input did it. An argument that the callable is not documented to change is compared before and
after; a difference fails the group. The last journal line is a JSON summary of inputs per callable.
"""

import contextlib
import importlib.util
import io
import json
import math
import os
import pathlib
import sys
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

GROUP, EXAMPLES, JOURNAL, WORKDIR = sys.argv[1], int(sys.argv[2]), sys.argv[3], pathlib.Path(sys.argv[4])
os.chdir(WORKDIR)
sys.argv = [sys.argv[0]]  # train parses the host's command line
warnings.simplefilter("ignore")

journal = open(JOURNAL, "a", buffering=1)
counts = {}

# ---------------------------------------------------------------------------------------------
# Inputs

DTYPES = [
    np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
    np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128, np.clongdouble,
    ">f4", ">i2", ">u2", "<U3", "S2", "O", "M8[s]", "m8[ms]", [("a", "u1"), ("b", "<f4")], "V3",
]
IMAGE_DTYPES = [np.uint8, np.uint8, np.uint8, np.float32, np.float64, np.int32, np.uint16, np.bool_]


def fill(rng, dtype, shape, mode):
    dt = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    if dt.kind in "biufc":
        if mode == "byte":
            vals = rng.integers(0, 256, n)
        elif mode == "wide":
            vals = rng.normal(0, 1e6, n)
        elif mode == "special":
            pool = [0, 1, 255, -1, np.nan, np.inf, -np.inf, 1e308, -1e308, 2**63, 0.5]
            vals = np.array([pool[i] for i in rng.integers(0, len(pool), n)], dtype=object)
        else:
            vals = np.zeros(n)
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return np.asarray(vals, dtype=np.float64 if dt.kind != "c" else np.complex128).astype(dt).reshape(shape)
            except (OverflowError, ValueError, TypeError):
                return np.zeros(shape, dt)
    if dt.kind == "O":
        pool = [None, 1, 2.5, "x", b"y", [1], float("nan")]
        a = np.empty(n, dtype=object)
        for i, j in enumerate(rng.integers(0, len(pool), n)):
            a[i] = pool[j]
        return a.reshape(shape)
    if dt.kind in "US":
        return np.full(shape, "ab", dt)
    if dt.kind in "Mm":
        return rng.integers(-(2**40), 2**40, n).astype(dt).reshape(shape)
    return np.zeros(shape, dt)


@st.composite
def arrays(draw, dtypes=DTYPES, shapes=None):
    dtype = draw(st.sampled_from(dtypes))
    if shapes is None:
        ndim = draw(st.integers(0, 4))
        shape = tuple(draw(st.lists(st.sampled_from([0, 1, 1, 2, 3, 4, 7, 16]), min_size=ndim, max_size=ndim)))
    else:
        shape = draw(shapes)
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    mode = draw(st.sampled_from(["byte", "byte", "wide", "special", "zero"]))
    view = draw(st.sampled_from(["plain", "plain", "fortran", "step", "reversed", "broadcast", "sliced0"]))
    readonly = draw(st.booleans())
    if not shape:
        view = "plain"  # indexing a 0-d array gives a scalar, not a view
    if view == "step":
        base = fill(rng, dtype, tuple(2 * s for s in shape), mode)
        a = base[tuple(slice(None, None, 2) for _ in shape)]
    elif view == "reversed":
        a = fill(rng, dtype, shape, mode)[tuple(slice(None, None, -1) for _ in shape)]
    elif view == "fortran":
        a = np.asfortranarray(fill(rng, dtype, shape, mode))
    elif view == "broadcast" and shape:
        a = np.broadcast_to(fill(rng, dtype, (1,) + shape[1:], mode), shape)
    elif view == "sliced0" and shape:
        a = fill(rng, dtype, shape, mode)[..., : max(0, shape[-1] - 1)]
    else:
        a = fill(rng, dtype, shape, mode)
    if readonly and a.flags.writeable:
        a.flags.writeable = False
    return a


def image_shapes():
    side = st.sampled_from([0, 1, 2, 3, 5, 16, 33])
    chans = st.sampled_from([(), (), (1,), (3,), (3,), (4,), (2,)])
    return st.tuples(side, side, chans).map(lambda t: (t[0], t[1]) + t[2])


def images():
    return arrays(IMAGE_DTYPES, image_shapes())


def good_images(dtypes=(np.uint8, np.uint8, np.float32, np.uint16)):
    """Non-empty grey or colour images in every layout: what reaches the native paths."""
    side = st.sampled_from([1, 2, 7, 16, 40])
    return arrays(list(dtypes), st.tuples(side, side, st.sampled_from([(), (3,)])).map(lambda t: (t[0], t[1]) + t[2]))


def good_points(lo=0.0, hi=40.0):
    return st.lists(st.tuples(st.floats(lo, hi), st.floats(lo, hi)), min_size=4, max_size=4).map(np.asarray)


class Opaque:
    def __repr__(self):
        return "Opaque()"


WRONG = [None, 0, -1, 1, 2**63, 2**100, -(2**70), 1.5, float("nan"), float("inf"), -1e300, True, "abc", "",
         b"\x00", [], [[1, 2], [3, 4]], [1, "a"], (1, 2), {}, {"a": 1}, Opaque(), 1j, range(3)]


def wrong():
    import copy

    return st.sampled_from(WRONG).map(copy.deepcopy)  # a fresh list each time: calls may write into it


def anything():
    return st.one_of(arrays(), images(), wrong())


def numbers():
    return st.sampled_from([0, 1, -1, 2, 3, 128, 0.5, -0.5, 1e-300, 2**31, 2**63, 2**70, -(2**31),
                            float("nan"), float("inf"), -float("inf"), np.float32(3.0), np.int64(4)])


def points(n=4):
    coords = st.sampled_from([0.0, 1.0, 5.5, 30.0, -3.0, 1e9, -1e300, float("nan"), float("inf"), 2.0**31])
    return st.lists(st.tuples(coords, coords), min_size=n, max_size=n).map(np.asarray)


def maybe(strategy, p_other=anything):
    """Mostly a plausible value, so that calls get past their first check, sometimes anything."""
    return st.one_of(strategy, strategy, strategy, p_other())


# ---------------------------------------------------------------------------------------------
# Calls


def describe(v, depth=0):
    if isinstance(v, np.ndarray):
        flags = ("C" if v.flags.c_contiguous else "") + ("F" if v.flags.f_contiguous else "")
        flags += "" if v.flags.writeable else "-ro"
        head = ""
        if v.dtype.kind in "biufc" and v.size:
            head = " first=" + repr(v.reshape(-1)[:3].tolist())
        return f"ndarray({v.dtype.str} {v.shape} strides={v.strides} {flags or 'strided'}{head})"
    if depth < 2 and isinstance(v, (list, tuple)):
        inner = ", ".join(describe(x, depth + 1) for x in v[:6])
        more = ", ..." if len(v) > 6 else ""
        return ("[%s%s]" if isinstance(v, list) else "(%s%s)") % (inner, more)
    if depth < 2 and isinstance(v, dict):
        return "{" + ", ".join(f"{k!r}: {describe(x, depth + 1)}" for k, x in list(v.items())[:6]) + "}"
    if type(v).__module__.startswith("torch"):
        try:
            return f"tensor({v.dtype} {tuple(v.shape)} strides={v.stride()})"
        except Exception:
            return type(v).__name__
    r = repr(v)
    return r if len(r) < 120 else r[:117] + "..."


def snapshot(v):
    """Deep copy of everything a call could change in place: arrays, tensors, lists and dicts."""
    import copy

    try:
        return copy.deepcopy(v)
    except Exception:
        return None


def same(a, b):
    if isinstance(a, np.ndarray):
        if not isinstance(b, np.ndarray) or a.shape != b.shape or a.dtype != b.dtype:
            return False
        if a.dtype.kind in "fc":
            return bool(np.array_equal(a, b, equal_nan=True))
        if a.dtype.kind == "O":
            return all(x is y or same(x, y) for x, y in zip(a.reshape(-1), b.reshape(-1)))
        return a.tobytes() == b.tobytes() if a.dtype.kind == "V" else bool(np.array_equal(a, b))
    if type(a).__module__.startswith("torch") and hasattr(a, "shape"):
        import torch

        return bool(torch.equal(a, b)) if a.dtype == b.dtype and a.shape == b.shape else False
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(a) is type(b) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, (int, float, complex, str, bytes, type(None))):
        return type(a) is type(b) and a == b
    return True  # other objects have no value equality to compare by


def call(name, fn, args, mutable=()):
    """Calls fn(*args); a result or an exception is fine, a changed argument is not."""
    counts[name] = counts.get(name, 0) + 1
    journal.write("CALL " + name + "(" + ", ".join(describe(a) for a in args) + ")\n")
    # An argument that may be written is skipped, and so is any other argument that is the same object.
    writable = [args[i] for i in mutable if i < len(args)]
    before = [None if i in mutable or any(a is w for w in writable) else snapshot(a) for i, a in enumerate(args)]
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            result = fn(*args)
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # noqa: BLE001 - any Python exception is an accepted outcome
        result = e
    for i, (a, b) in enumerate(zip(args, before)):
        if b is not None and not same(b, a):
            raise AssertionError(f"{name} changed its argument {i}: {describe(b)} -> {describe(a)}")
    journal.write("DONE " + type(result).__name__ + "\n")
    return result


def run(name, strategy, body, examples=None):
    @settings(max_examples=examples or EXAMPLES, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck), print_blob=False)
    @given(strategy)
    def case(args):
        body(args)

    case()


# ---------------------------------------------------------------------------------------------
# Groups


def group_image_core():
    from korvane import image as K

    run("check_is_gray", st.tuples(anything()), lambda a: call("check_is_gray", K.check_is_gray, a))
    run("align_img", st.tuples(good_images(), good_points(), st.sampled_from([128, 16, 1]),
                               st.one_of(st.none(), good_images()), st.one_of(st.none(), good_points())),
        lambda a: call("align_img", K.align_img, a[:3] if a[3] is None or a[4] is None else a))
    run("align_img", st.tuples(maybe(images()), maybe(points()),
                               maybe(st.sampled_from([128, 1, 0, -1, 5, 2**31, 2**63, 3.5])),
                               st.one_of(st.none(), images(), wrong()), st.one_of(st.none(), points(), wrong())),
        lambda a: call("align_img", K.align_img, a))
    run("rotate_image_around_center_with_theta",
        st.tuples(maybe(images()), maybe(st.tuples(numbers(), numbers()), wrong), maybe(numbers(), wrong)),
        lambda a: call("rotate_image_around_center_with_theta", K.rotate_image_around_center_with_theta, a))
    run("binarize_image", st.tuples(st.one_of(good_images(IMAGE_DTYPES + [np.int8, np.int64, np.float64]), images()),
                                    st.sampled_from([0, 1, 100, 254.5, -3, 1e10])),
        lambda a: call("binarize_image", K.binarize_image, a, mutable=(0,)))
    run("binarize_image", st.tuples(maybe(images()), maybe(numbers(), wrong)),
        lambda a: call("binarize_image", K.binarize_image, a, mutable=(0,)))
    run("find_contours", st.tuples(maybe(images())), lambda a: call("find_contours", K.find_contours, a))
    contour = arrays([np.int32, np.int32, np.float32, np.int64],
                     st.sampled_from([(0, 1, 2), (1, 1, 2), (4, 1, 2), (4, 2), (3,), (2, 2, 2)]))
    run("mask_from_contours",
        st.tuples(maybe(images()), st.one_of(st.lists(contour, max_size=3), st.tuples(contour), anything())),
        lambda a: call("mask_from_contours", K.mask_from_contours, a))
    run("get_foreground_mask",
        st.tuples(maybe(arrays([np.uint8, np.uint8, np.float32], image_shapes())),
                  maybe(st.sampled_from([0, 1, 3, -2]), wrong), maybe(st.booleans(), wrong)),
        lambda a: call("get_foreground_mask", K.get_foreground_mask, a), examples=max(5, EXAMPLES // 3))
    axis = maybe(st.sampled_from([0, 1, 2, -1, 3]), wrong)
    run("concatenate_two_image", st.tuples(maybe(images()), maybe(images()), axis),
        lambda a: call("concatenate_two_image", K.concatenate_two_image, a))
    run("crop_image", st.tuples(maybe(images()), maybe(numbers(), wrong), maybe(numbers(), wrong),
                                maybe(numbers(), wrong), maybe(numbers(), wrong)),
        lambda a: call("crop_image", K.crop_image, a))
    run("overlay_heatmap_on_image", st.tuples(maybe(images()), maybe(images())),
        lambda a: call("overlay_heatmap_on_image", K.overlay_heatmap_on_image, a))


def group_image_io():
    import matplotlib

    matplotlib.use = lambda *a, **k: None  # no window backend in the child
    import matplotlib.pyplot as plt

    plt.show = lambda *a, **k: None
    from korvane import image as K

    import cv2

    cv2.imwrite(str(WORKDIR / "ok.png"), np.zeros((4, 5, 3), np.uint8))
    (WORKDIR / "junk.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\x00" * 40)
    paths = st.sampled_from(["ok.png", "junk.png", "missing.png", "", ".", "out.png", "out.jpg", "out.tiff",
                             "out.bmp", "out.xyz", "noext", "sub/none.png", "out\x00.png", b"out.png"])
    run("load_image", st.tuples(maybe(paths, wrong), maybe(st.sampled_from(["BGR", "grey", "RGB", ""]), wrong)),
        lambda a: call("load_image", K.load_image, a))
    run("save_image", st.tuples(maybe(paths, wrong), maybe(images())),
        lambda a: call("save_image", K.save_image, a))
    run("show_image", st.tuples(st.one_of(images(), st.lists(images(), max_size=3), anything()),
                                st.one_of(st.none(), st.text(max_size=5), wrong())),
        lambda a: (call("show_image", K.show_image, a), plt.close("all")), examples=max(5, EXAMPLES // 2))
    run("BlobDetector", st.tuples(maybe(numbers(), wrong), maybe(numbers(), wrong)),
        lambda a: call("BlobDetector", K.BlobDetector, a))
    det = K.BlobDetector(10, 500)
    run("BlobDetector.__call__", st.tuples(maybe(images())), lambda a: call("BlobDetector.__call__", det, a))


def group_lsd():
    from korvane import image as K

    params = st.sampled_from([0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 1024, 255.0, 1.0, -1.0, 1e-9, 1e9, 180.0, 2**31,
                              float("nan"), float("inf"), 0, 1, 3])
    run("LineSegmentDetector", st.lists(maybe(params, wrong), max_size=8),
        lambda a: call("LineSegmentDetector", K.LineSegmentDetector, tuple(a)), examples=max(5, EXAMPLES // 2))
    det = K.LineSegmentDetector()
    run("LineSegmentDetector.load_lsd_library", st.just(()),
        lambda a: call("LineSegmentDetector.load_lsd_library", det.load_lsd_library, a), examples=2)
    run("LineSegmentDetector.__call__", st.tuples(maybe(images())),
        lambda a: call("LineSegmentDetector.__call__", det, a))

    def with_params(a):
        try:
            d = K.LineSegmentDetector(*a[0])
        except Exception:
            return
        call("LineSegmentDetector.__call__(params)", d, (a[1],))

    safe = st.sampled_from([0.8, 0.5, 1.0, 2.0, 0.6, 22.5, 0.0, 0.7, 1024, 255.0, -1.0, 1e-9, 180.0, 1e9,
                            float("nan"), float("inf"), 0, 1, 2**31])
    run("LineSegmentDetector.__call__(params)",
        st.tuples(st.lists(safe, max_size=8),
                  arrays([np.uint8, np.float64], st.sampled_from([(16, 16), (33, 5), (1, 1), (0, 4)]))),
        with_params)
    lines = arrays([np.float64, np.float32, np.int32, np.float64],
                   st.sampled_from([(0, 5), (1, 5), (3, 5), (3, 7), (2, 4), (5,), (1, 5, 1)]))
    run("LineSegmentDetector.visualize_line_segment",
        st.tuples(maybe(images()), maybe(lines), maybe(st.sampled_from(["overlay", "heatmap", "other"]), wrong)),
        lambda a: call("LineSegmentDetector.visualize_line_segment", det.visualize_line_segment, a))


def torch_installed():
    try:
        return importlib.util.find_spec("torch") is not None
    except ImportError:
        return False


def group_pointscan():
    import shutil

    from korvane import pointscan as P

    hub = pathlib.Path(__file__).resolve().parents[2] / "examples" / "yolov5_standin"
    if not (WORKDIR / "yolov5").exists():
        shutil.copytree(hub, WORKDIR / "yolov5", ignore=shutil.ignore_patterns("__pycache__"))
    scene = WORKDIR / "weights.json"
    scene.write_text("[]")

    run("rotate_kps", st.tuples(st.one_of(points(4), points(3), points(1), anything())),
        lambda a: call("rotate_kps", P.rotate_kps, a))
    box_v = st.lists(st.sampled_from([0.0, 1.0, 5.0, -2.0, float("nan"), float("inf"), 1e300]), min_size=0, max_size=3)
    box = st.one_of(st.fixed_dictionaries({"x": box_v, "y": box_v}), anything())
    pair = st.lists(st.one_of(st.floats(-5, 50), st.just(float("nan"))), min_size=2, max_size=2)
    good_box = st.fixed_dictionaries({"x": pair, "y": pair})
    run("check_bbox_overlapping", st.tuples(good_box, good_box),
        lambda a: call("check_bbox_overlapping", P.check_bbox_overlapping, a))
    run("check_bbox_overlapping", st.tuples(box, box),
        lambda a: call("check_bbox_overlapping", P.check_bbox_overlapping, a))
    bbox = st.one_of(st.lists(st.floats(-1, 2), min_size=4, max_size=4), st.lists(numbers(), min_size=0, max_size=5),
                     anything())
    run("draw_bbox", st.tuples(st.one_of(good_images([np.uint8]), images()), bbox),
        lambda a: call("draw_bbox", P.draw_bbox, a, mutable=(0,)),
        examples=max(5, EXAMPLES // 2))
    if not torch_installed():
        return  # PointScan loads its detector through torch's model hub: the functions are all there is


    run("PointScan", st.tuples(maybe(st.just(str(scene)), wrong), st.one_of(st.none(), anything()),
                               maybe(st.sampled_from(["cpu", "meta", "bogus", "cuda:7"]), wrong),
                               maybe(st.just(640), wrong)),
        lambda a: call("PointScan", P.PointScan, a), examples=max(5, EXAMPLES // 3))

    coord = st.sampled_from([0, 5, 100, 300, 639, 640, 700, -5, 1e9, float("nan"), float("inf"), 2**40, 12.5])
    record = st.fixed_dictionaries(
        {}, optional={"label": st.sampled_from(["RFID 0.9", "KP 0.8", "RFID", "", "X 1", "KP"]),
                      "cls": st.sampled_from([0, 1, 2, -1]),
                      "box": st.lists(coord, min_size=0, max_size=5),
                      "conf": st.sampled_from([0.5, float("nan")])})
    tagged = st.tuples(st.sampled_from([0, 20, 100, 600]), st.sampled_from([0, 20, 100, 600]),
                       st.sampled_from([10, 60, 200])).map(
        lambda t: [{"label": "RFID 0.9", "cls": 0, "box": [t[0], t[1], t[0] + t[2], t[1] + t[2]]}] + [
            {"label": "KP 0.8", "cls": 1, "box": [x - 2, y - 2, x + 2, y + 2]}
            for x, y in [(t[0] + 3, t[1] + 3), (t[0] + t[2] - 3, t[1] + 3), (t[0] + t[2] - 3, t[1] + t[2] - 3),
                         (t[0] + 3, t[1] + t[2] - 3), (t[0] + t[2] // 2, t[1] + 3)]])
    records = st.one_of(tagged, st.lists(record, max_size=8),
                        st.tuples(tagged, st.lists(record, max_size=4)).map(lambda t: t[0] + t[1]))
    photo = st.one_of(arrays([np.uint8], st.just((640, 640))), arrays([np.uint8], st.just((640, 640))),
                      images(), wrong())
    label_line = st.sampled_from(["3 0.5 0.5 0.2 0.2", "0 0.1 0.1 0.1 0.1", "9 0.5 0.5 0.1 0.1", "3  0.5 0.5 0.1 0.1",
                                  "x 0 0 0 0", "4 nan nan inf inf", "4 1e308 1e308 1e308 1e308", "", "3 0.5"])
    label = st.one_of(st.none(), st.lists(label_line, max_size=3), wrong())
    classes = st.one_of(st.just({"names": ["OK", "KT", "KTMD", "scratch", "dent"]}), st.none(),
                        st.just({"names": {3: "scratch"}}), st.just({}), wrong())
    scan = P.PointScan(str(scene), device="cpu")

    def pipeline(a):
        recs, img, lab, cls = a
        scene.write_text(json.dumps(recs))
        scan.anomaly_classes = cls
        call("PointScan.__call__", scan, (img, lab))

    run("PointScan.__call__", st.tuples(records, photo, label, classes), pipeline)

    def steps(a):
        recs, img, attrs = a
        scene.write_text(json.dumps(recs))
        call("PointScan.preprocess_image_for_det", scan.preprocess_image_for_det, (img,))
        call("PointScan.load_obj_det_result", scan.load_obj_det_result, (img,))
        for k, v in attrs.items():
            setattr(scan, k, v)
        call("PointScan.gen_crop_kp_dict", scan.gen_crop_kp_dict, ())

    attrs = st.fixed_dictionaries({}, optional={
        "crop_xy_list": st.one_of(st.lists(st.lists(numbers(), max_size=5), max_size=3), anything()),
        "keypoint_list": st.one_of(
            st.lists(st.lists(st.one_of(numbers(), st.lists(numbers(), max_size=3)), max_size=3), max_size=5),
            anything()),
    })
    run("PointScan.steps", st.tuples(records, photo, attrs), steps)
    run("PointScan.align_crop",
        st.tuples(maybe(images()), st.one_of(st.lists(numbers(), min_size=4, max_size=4), anything()),
                  st.one_of(points(4), st.none(), anything())),
        lambda a: call("PointScan.align_crop", scan.align_crop, a))


def torch_inputs():
    import torch

    dt = st.sampled_from([torch.float32, torch.float32, torch.float64, torch.float16, torch.int64, torch.uint8,
                          torch.bool, torch.complex64, torch.bfloat16])
    shape = st.lists(st.sampled_from([0, 1, 2, 3, 4]), min_size=0, max_size=5).map(tuple)
    view = st.sampled_from(["plain", "transposed", "step", "expand", "grad", "flip"])

    @st.composite
    def tensors(draw, shapes=shape):
        d, s, v = draw(dt), draw(shapes), draw(view)
        g = torch.Generator().manual_seed(draw(st.integers(0, 2**31)))
        t = (torch.rand(s if v != "step" else tuple(2 * x for x in s), generator=g) * 4 - 1).to(d)
        if v == "transposed" and t.dim() >= 2:
            t = t.transpose(0, -1)
        elif v == "step" and t.dim():
            t = t[tuple(slice(None, None, 2) for _ in s)]
        elif v == "expand" and t.dim():
            t = t[:1].expand(s) if s[0] else t
        elif v == "grad" and d.is_floating_point:
            t = t.clone().requires_grad_(True)
        elif v == "flip" and t.dim():
            t = t.flip(0)
        return t

    return tensors


def group_anomfit():
    import torch

    torch.set_num_threads(2)
    import torch.hub

    def no_download(*a, **k):
        raise RuntimeError("downloads are disabled in the fuzz run")

    torch.hub.download_url_to_file = no_download
    from korvane import anomfit as A

    tensors = torch_inputs()
    t_any = st.one_of(tensors(), anything())
    small4 = st.tuples(*[st.sampled_from(v) for v in ([0, 1, 2], [0, 1, 3], [0, 1, 2, 4], [0, 1, 2, 4])])
    def matched(t):
        b, c1, c2, h, s = t
        return (torch.rand(b, c1, h * s, h * s), torch.rand(b, c2, h, h))

    good_pair = st.tuples(st.sampled_from([1, 2]), st.sampled_from([1, 3]), st.sampled_from([1, 2]),
                          st.sampled_from([1, 2, 3]), st.sampled_from([1, 2])).map(matched)
    views = st.sampled_from(["plain", "transposed", "sliced", "expanded", "grad"])

    def viewed(t, v):
        if v == "transposed":
            return t.transpose(2, 3).contiguous().transpose(2, 3)
        if v == "sliced":
            return torch.cat([t, t], 1)[:, ::2]
        if v == "expanded":
            return t[:1].expand(t.shape)
        if v == "grad":
            return t.clone().requires_grad_(True)
        return t

    viewed_pair = st.tuples(good_pair, views, views).map(lambda a: (viewed(a[0][0], a[1]), viewed(a[0][1], a[2])))
    run("embedding_concat", viewed_pair,
        lambda a: call("embedding_concat", A.embedding_concat, a))
    run("embedding_concat", st.tuples(st.one_of(tensors(small4), t_any), st.one_of(tensors(small4), t_any)),
        lambda a: call("embedding_concat", A.embedding_concat, a))

    def covinv(a):
        r = call("calc_covinv", A.calc_covinv, a)
        if not isinstance(r, BaseException):
            call("calc_covinv(list)", lambda g: list(g)[:3], (r,))

    run("calc_covinv", st.tuples(st.one_of(tensors(small4), t_any), maybe(st.sampled_from([0, 1, 2, 4, -1]), wrong),
                                 maybe(st.sampled_from([0, 1, 2, 4, -1]), wrong),
                                 maybe(st.sampled_from([0, 1, 2, 4, -1]), wrong)), covinv)
    hw3 = st.tuples(st.sampled_from([0, 1, 2, 5]), st.sampled_from([0, 1, 2, 5]), st.sampled_from([3, 3, 1, 4]))
    run("denormalize", st.tuples(st.one_of(tensors(hw3), tensors(hw3), t_any)),
        lambda a: call("denormalize", A.denormalize, a, mutable=(0,)))
    run("create_seed", st.tuples(st.one_of(st.sampled_from([None, 1280, 0]), wrong()), maybe(numbers(), wrong),
                                 maybe(st.booleans(), wrong)),
        lambda a: call("create_seed", A.create_seed, a))

    net = A.EfficientNetModified.from_name("efficientnet-b0").eval()
    good_imgs = st.sampled_from([(1, 3, 64, 64), (2, 3, 96, 96), (1, 3, 80, 64)]).map(lambda s: torch.rand(s))
    imgs = tensors(st.sampled_from([(1, 3, 32, 32), (1, 3, 8, 8), (0, 3, 16, 16), (1, 1, 16, 16), (1, 3, 1, 1),
                                    (3, 32, 32), (2, 3, 16, 16)]))
    blocks = st.one_of(st.none(), st.sampled_from([[0, 1, 2], [3, 5, 15], [99], [], [-1], "ab"]),
                       st.just(torch.tensor([1, 3])), wrong())
    with torch.no_grad():
        run("EfficientNetModified.extract_features", st.tuples(st.one_of(good_imgs, good_imgs, imgs, t_any), blocks),
            lambda a: call("EfficientNetModified.extract_features", net.extract_features, a),
            examples=max(5, EXAMPLES // 2))
        run("EfficientNetModified.extract_entire_features", st.tuples(st.one_of(good_imgs, imgs, t_any)),
            lambda a: call("EfficientNetModified.extract_entire_features", net.extract_entire_features, a),
            examples=max(5, EXAMPLES // 2))
        run("show_feat_list", st.tuples(st.one_of(st.just(net), st.just(net), wrong()),
                                        st.sampled_from([(1, 3, 64, 64), (1, 3, 64, 64), (1, 3, 16, 16), (1, 3), (),
                                                         (0, 3, 8, 8), "ab", None, (1, -3, 4, 4)])),
            lambda a: call("show_feat_list", A.show_feat_list, a), examples=max(5, EXAMPLES // 3))

    tree = WORKDIR / "tree"
    for sub in ("rfid/train/good", "rfid/test/good", "rfid/test/crack", "rfid/ground_truth/crack"):
        (tree / sub).mkdir(parents=True, exist_ok=True)
    from PIL import Image

    for p in ("rfid/train/good/000.png", "rfid/test/good/000.png", "rfid/test/crack/000.png"):
        Image.fromarray(np.full((12, 12, 3), 90, np.uint8)).save(tree / p)
    Image.fromarray(np.zeros((12, 12), np.uint8)).save(tree / "rfid/ground_truth/crack/000_mask.png")
    (tree / "rfid/train/good/broken.png").write_bytes(b"not a png")

    ds_args = st.tuples(maybe(st.sampled_from([str(tree), str(tree / "none"), "", str(tree / "rfid")]), wrong),
                        maybe(st.sampled_from(["rfid", "hazelnut", "", "../rfid"]), wrong),
                        maybe(st.booleans(), wrong),
                        maybe(st.sampled_from([8, 16, 1, 0, -1]), wrong),
                        maybe(st.sampled_from([8, 4, 0, 32, -2]), wrong))

    def dataset(a):
        ds = call("MVTecDataset", A.MVTecDataset, a)
        if isinstance(ds, BaseException):
            return
        call("MVTecDataset.__len__", len, (ds,))
        call("MVTecDataset.load_dataset_folder", ds.load_dataset_folder, ())
        for idx in (0, 1, -1, 10**9, "a", None, 1.5):
            call("MVTecDataset.__getitem__", lambda i: ds[i], (idx,))

    run("MVTecDataset", ds_args, dataset, examples=max(5, EXAMPLES // 2))

    home = WORKDIR / "torch_home"
    os.environ["TORCH_HOME"] = str(home)
    ckpt = home / "hub" / "checkpoints"
    ckpt.mkdir(parents=True, exist_ok=True)
    from efficientnet_pytorch.utils import url_map

    torch.save(A.EfficientNetModified.from_name("efficientnet-b0").state_dict(),
               ckpt / url_map["efficientnet-b0"].rsplit("/", 1)[1])

    def train(a):
        call("train", A.train, a)

    run("train", st.tuples(maybe(st.sampled_from([str(tree / "none"), ""]), wrong),
                           maybe(st.just(str(WORKDIR / "out")), wrong),
                           maybe(st.sampled_from([1, 0, -1]), wrong), maybe(st.sampled_from([8, 0, -1]), wrong),
                           st.sampled_from(["b0", "zz", "", "b0/../x"])),
        train, examples=max(5, EXAMPLES // 3))


GROUPS = {"image_core": group_image_core, "image_io": group_image_io, "lsd": group_lsd,
          "pointscan": group_pointscan, "anomfit": group_anomfit}

if __name__ == "__main__":
    GROUPS[GROUP]()
    journal.write("SUMMARY " + json.dumps(counts) + "\n")
    journal.close()
