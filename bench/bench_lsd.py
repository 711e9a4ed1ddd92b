"""Line segment detection speed: the whole LineSegmentDetector call, det(img) at its defaults on a
uint8 grey image as users make it, against OpenCV's LSD (standard refinement at its defaults, which
are ours; one thread), on fourteen photographs of different kinds and one of 1920 x 1080.

1. One core: both on the same single CPU. Goal: ours at least 2x faster (ratio of medians) on every
   photograph.
2. Threads: ours on 1, 2 and 4 CPUs next to OpenCV on one. Goal: at least 3x at 1920 x 1080 with 4.
3. Overhead: the bare native detection (lsdGet through ctypes on a ready float64 buffer, writing
   its result file) against the whole call, on one CPU.

The process pins itself with os.sched_setaffinity to the first CPU, or the first 1, 2 or 4 CPUs,
of the mask it was started with (choose them with taskset or KORVANE_BENCH_CPUS); liblsd's pool
reads the mask at every call. Calls are interleaved (timing.compare), so load on the machine falls
on all of them alike; figures are the median and best of REPEAT samples (--repeat, or
KORVANE_BENCH_REPEAT; half as many at 1920 x 1080). Photographs come from scikit-image's and
Matplotlib's bundled samples; nothing is downloaded.

Run: .venv/bin/python bench/bench_lsd.py [--repeat N] [--only NAME ...]
"""

import argparse
import ctypes
import itertools
import os
import sys
import tempfile

import cv2
import numpy as np
from matplotlib import cbook

import timing
from korvane.image import LineSegmentDetector
from reference import lsd

REPEAT = 21
ONE_CORE_GOAL = 2.0
THREADS_GOAL = 3.0  # at 1920 x 1080 with 4 CPUs
CPU_COUNTS = (1, 2, 4)
WIDE = "1080p"


def grace_hopper():
    with cbook.get_sample_data("grace_hopper.jpg") as f:
        data = np.frombuffer(f.read(), np.uint8)
    return cv2.cvtColor(cv2.imdecode(data, cv2.IMREAD_COLOR), cv2.COLOR_BGR2GRAY)


# Each made when asked for, uint8 grey.
PHOTOGRAPHS = {name: lsd.PHOTOGRAPHS[name]
               for name in ["camera", "text", "page", "brick", "gravel", "grass", "coins", "moon", "astronaut",
                            "coffee", "chelsea", "rocket", "motorcycle"]}
PHOTOGRAPHS["grace_hopper"] = grace_hopper
PHOTOGRAPHS[WIDE] = lsd.full_hd


def native_call(lsdlib, img, path):
    """The bare native detection: lsdGet on a ready buffer, writing its result file."""
    buf = np.ascontiguousarray(img, dtype=np.float64)
    ptr = buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    rows, cols = img.shape
    args = (ptr, ctypes.c_int(rows), ctypes.c_int(cols), path, ctypes.c_double(0.8), ctypes.c_double(0.6),
            ctypes.c_double(22.5), ctypes.c_double(2.0), ctypes.c_double(0.0), ctypes.c_double(0.7),
            ctypes.c_int(1024), ctypes.c_double(255.0))
    return lambda: lsdlib.lsdGet(*args)


def in_turn(masks, before=None):
    """A timing.compare setup that moves the process to the next of `masks` (after calling `before`),
    outside the timed span, and returns its index. compare calls its functions in list order with one
    setup before each, so function i always runs on masks[i]; on_turn checks that it does."""
    turns = itertools.cycle(range(len(masks)))

    def setup():
        if before is not None:
            before()
        i = next(turns)
        os.sched_setaffinity(0, masks[i])
        return i

    return setup


def on_turn(i, fn):
    def call(turn):
        if turn != i:
            raise RuntimeError(f"function {i} was given the CPUs of turn {turn}")
        fn()

    return call


def cpu_list(mask):
    cpus = sorted(mask)
    if len(cpus) > 1 and cpus == list(range(cpus[0], cpus[-1] + 1)):
        return f"{cpus[0]}-{cpus[-1]}"
    return ",".join(map(str, cpus))


def ms(seconds):
    return f"{seconds * 1e3:8.2f}"


def pair(figures):
    return f"{ms(figures.median)} {ms(figures.best)}"


def one_core(det, peer, images, repeats, cpu):
    print(f"\n1. One core: det(img) vs OpenCV's detect, both on CPU {cpu} (ms; goal >= {ONE_CORE_GOAL:g}x on "
          f"medians)")
    print(f"   {'':13} {'':11} {'korvane':>17} {'cv2':>17} {'cv2 / korvane':>17}")
    print(f"   {'photograph':13} {'size':>11}" + f" {'median':>8} {'best':>8}" * 3)
    os.sched_setaffinity(0, {cpu})
    ratios = {}
    for name, img in images.items():
        ours, theirs = timing.compare([lambda: det(img), lambda: peer.detect(img)], repeat=repeats[name])
        ratios[name] = theirs.median / ours.median
        mark = "ok" if ratios[name] >= ONE_CORE_GOAL else "below goal"
        size = f"{img.shape[1]} x {img.shape[0]}"
        print(f"   {name:13} {size:>11} {pair(ours)} {pair(theirs)} {ratios[name]:7.2f}x "
              f"{theirs.best / ours.best:7.2f}x  {mark}")
    worst = min(ratios, key=ratios.get)
    below = [name for name, r in ratios.items() if r < ONE_CORE_GOAL]
    print(f"   smallest median ratio {ratios[worst]:.2f}x ({worst}); every photograph >= {ONE_CORE_GOAL:g}x: "
          + ("yes" if not below else f"no, {len(below)} below ({', '.join(below)})"))


def threads(det, peer, images, repeats, mask):
    counts = [n for n in CPU_COUNTS if n <= len(mask)]
    masks = {n: set(mask[:n]) for n in counts}
    one = masks[1]
    print(f"\n2. Threads: det(img) on {', '.join(map(str, counts))} CPUs "
          f"({'; '.join(cpu_list(masks[n]) for n in counts)}) next to OpenCV on CPU {mask[0]} "
          f"(ms; ratio = cv2 median / korvane median)")
    if len(mask) < max(CPU_COUNTS):
        print(f"   only {len(mask)} usable CPU{'s' if len(mask) > 1 else ''}: no figures with "
              f"{', '.join(str(n) for n in CPU_COUNTS if n > len(mask))} CPUs, and the 1920 x 1080 goal "
              f"(>= {THREADS_GOAL:g}x with {max(CPU_COUNTS)}) is not checked")
    print(f"   {'':13} {'cv2, 1 CPU':>17}" + "".join(f" {f'korvane, {n} CPU' + 's' * (n > 1):>26}" for n in counts))
    print(f"   {'photograph':13} {'median':>8} {'best':>8}" + f" {'median':>8} {'best':>8} {'ratio':>8}" * len(counts))
    wide_ratio = None
    for name, img in images.items():
        fns = [lambda: peer.detect(img)] + [lambda: det(img)] * len(counts)
        turns = [one] + [masks[n] for n in counts]
        theirs, *ours = timing.compare([on_turn(i, fn) for i, fn in enumerate(fns)], repeat=repeats[name],
                                       setup=in_turn(turns))
        print(f"   {name:13} {pair(theirs)}" + "".join(f" {pair(f)} {theirs.median / f.median:7.2f}x" for f in ours))
        if name == WIDE and max(CPU_COUNTS) in counts:
            wide_ratio = theirs.median / ours[-1].median
    if wide_ratio is not None:
        print(f"   1920 x 1080 with {max(CPU_COUNTS)} CPUs: {wide_ratio:.2f}x OpenCV's median "
              f"(goal >= {THREADS_GOAL:g}x): " + ("ok" if wide_ratio >= THREADS_GOAL else "below goal"))


def overhead(det, images, repeats, cpu):
    print(f"\n3. Overhead: det(img) over the bare lsdGet on a ready float64 buffer, both on CPU {cpu} (medians)")
    print(f"   {'photograph':13} {'native ms':>10} {'call ms':>10} {'overhead µs':>12} {'%':>7}")
    one = {cpu}
    out = os.path.join(tempfile.gettempdir(), f"bench-lsd-{os.getpid()}.txt")

    # lsdGet truncates a result file that has content, and ext4 then writes the file out when it is
    # closed; the whole call always gives it a new, empty one. So the bare call gets a new file too.
    def no_result_file():
        if os.path.exists(out):
            os.remove(out)

    try:
        for name, img in images.items():
            bare, call = timing.compare([on_turn(0, native_call(det.lsdlib, img, out.encode())),
                                         on_turn(1, lambda: det(img))],
                                        repeat=repeats[name], setup=in_turn([one, one], before=no_result_file))
            extra = call.median - bare.median
            print(f"   {name:13} {bare.median * 1e3:10.2f} {call.median * 1e3:10.2f} {extra * 1e6:12.0f} "
                  f"{100 * extra / bare.median:+6.1f}%")
    finally:
        no_result_file()


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=int(os.environ.get("KORVANE_BENCH_REPEAT", REPEAT)),
                        help=f"samples a figure (default {REPEAT}, or KORVANE_BENCH_REPEAT)")
    parser.add_argument("--only", nargs="+", metavar="NAME", choices=list(PHOTOGRAPHS),
                        help="run these photographs only: " + ", ".join(PHOTOGRAPHS))
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    return args


def main():
    args = arguments()
    cv2.setNumThreads(1)
    det = LineSegmentDetector()
    peer = cv2.createLineSegmentDetector(cv2.LSD_REFINE_STD)
    images = {name: PHOTOGRAPHS[name]() for name in (args.only or PHOTOGRAPHS)}
    wide_repeat = (args.repeat + 1) // 2  # a 1920 x 1080 round takes several small ones' time
    repeats = {name: wide_repeat if name == WIDE else args.repeat for name in images}
    mask = sorted(os.sched_getaffinity(0))
    timing.header(f"cv2 {cv2.__version__}, cv2 threads {cv2.getNumThreads()}",
                  f"median and best of {args.repeat} samples ({wide_repeat} at 1920 x 1080)")
    try:
        one_core(det, peer, images, repeats, mask[0])
        threads(det, peer, images, repeats, mask)
        overhead(det, images, repeats, mask[0])
    finally:
        os.sched_setaffinity(0, set(mask))
    return 0


if __name__ == "__main__":
    sys.exit(main())
