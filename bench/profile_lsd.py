"""Where the whole LineSegmentDetector call spends its time, by stage, on one CPU.

    python bench/profile_lsd.py [NAME ...] [--seconds S]

NAME is a photograph of bench_lsd.PHOTOGRAPHS (default: gravel, a texture; text; 1080p). For each, a
worker process pinned to the first CPU of this one's mask warms up and then calls det(img) in a
loop; perf record -e cpu-clock -F 4000 -p attaches to it for S seconds (default 4) while it loops,
so start-up and imports are not sampled. The samples' symbols are grouped into the detector's
stages by STAGES below. Printed per photograph: each stage's share of the samples and that share
of the time per call the loop measured while perf was attached, and the top 12 symbols. Exits 1
when perf is missing or may not record.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import timing

HZ = 4000
DEFAULT = ["gravel", "text", "1080p"]
SEP = "\x1f"  # between perf report's fields: C++ symbols hold spaces and most punctuation

# A sample's stage is that of the first row whose shared object and symbol (as perf report shows it:
# demangled, without arguments) both contain the texts given; "" matches anything.
STAGES = [
    ("resampling", "", "lsd::Resampler<"),
    ("resampling", "", "lsd::build_axis_filter"),
    ("resampling", "", "ResampleFilters"),
    ("resampling", "", "column_sum_avx2"),
    ("resampling", "", "pair_rows_avx2"),
    ("resampling", "", "pair_output_avx2"),
    ("resampling", "", "lsd::plan_resampling"),
    ("gradient and binning", "", "Detector::gradient"),
    ("gradient and binning", "", "Detector::prepare"),  # the pass split by rows, resampling inlined
    ("seed ordering", "", "Detector::pseudo_order"),
    ("seed ordering", "", "Detector::order_columns"),
    ("seed ordering", "liblsd", "std::__introsort_loop"),  # the key sort when bins outnumber pixels
    ("region growing", "", "Detector::grow_region"),
    ("region growing", "", "Detector::region_angle"),
    ("region growing", "", "Detector::run"),  # the seed loop
    ("region growing", "", "Detector::near_tolerance"),  # the density refinement's regrowth
    ("region growing", "", "Detector::try_seed"),
    ("rectangle and NFA", "", "Detector::fit"),
    ("rectangle and NFA", "", "Detector::moments"),
    ("rectangle and NFA", "", "Detector::refine"),
    ("rectangle and NFA", "", "Detector::improve"),
    ("rectangle and NFA", "", "Detector::count"),
    ("rectangle and NFA", "", "Detector::columns"),
    ("rectangle and NFA", "", "Detector::scan_of"),
    ("rectangle and NFA", "", "Detector::flipped"),
    ("rectangle and NFA", "", "squares_within"),
    ("rectangle and NFA", "", "NfaCalculator"),
    ("rectangle and NFA", "", "neglog_tail"),
    ("rectangle and NFA", "", "neglog_nfa"),
    ("rectangle and NFA", "", "log_gamma"),
    # libm is called from the rectangle fit, its refinement and the NFA (a call graph shows little else).
    ("rectangle and NFA", "libm", "atan2"),
    ("rectangle and NFA", "libm", "cos"),
    ("rectangle and NFA", "libm", "sin"),
    ("rectangle and NFA", "libm", "exp"),
    ("rectangle and NFA", "libm", "log"),
    ("sample check", "", "lsd::check_arguments"),
    ("sample check", "", "any_nonfinite"),
    ("result file write and read", "", "format_result"),
    ("result file write and read", "", "write_file"),
    ("result file write and read", "", "lsdGet"),  # write_file is inlined there
    ("result file write and read", "", "to_chars"),
    ("result file write and read", "", "from_chars"),
    ("result file write and read", "libstdc++", "ryu::"),  # inside to_chars
    ("result file write and read", "", "parse_canonical_result"),
    ("result file write and read", "", "read_file"),
    ("result file write and read", "[kernel", ""),
    ("binding and interpreter", "image.cpython-", ""),
    ("binding and interpreter", "libpython", ""),
    ("binding and interpreter", "", ""),  # everything else
]
ORDER = list(dict.fromkeys(stage for stage, _, _ in STAGES))


def stage_of(dso, symbol):
    return next(stage for stage, in_dso, in_symbol in STAGES if in_dso in dso and in_symbol in symbol)


# --- The worker: loops on one photograph until told to stop ----------------------------------


def worker(name):
    from bench_lsd import PHOTOGRAPHS
    from korvane.image import LineSegmentDetector

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    det = LineSegmentDetector()
    img = PHOTOGRAPHS[name]()
    start, calls = time.perf_counter(), 0
    while calls < 3 or time.perf_counter() - start < 0.5:  # caches, the kept workspace, the allocator
        det(img)
        calls += 1
    stop = []
    signal.signal(signal.SIGUSR1, lambda *_: stop.append(True))
    print(f"ready {img.shape[1]} {img.shape[0]}", flush=True)
    stamps = []
    while not stop:
        stamps.append(time.perf_counter())
        det(img)
    stamps.append(time.perf_counter())
    print(" ".join(repr(t) for t in stamps), flush=True)


# --- The parent: perf on the worker, then the table --------------------------------------------


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def record(name, seconds, data):
    """Samples the worker for `seconds`; returns the image size, and the seconds per call and the
    count of the calls made wholly while perf was attached."""
    proc = subprocess.Popen([sys.executable, __file__, "--worker", name], stdout=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            fail(f"the worker for {name} did not start")
        t0 = time.perf_counter()
        perf = subprocess.run(["perf", "record", "-e", "cpu-clock", "-F", str(HZ), "-o", data, "-p", str(proc.pid),
                               "--", "sleep", str(seconds)], capture_output=True, text=True)
        t1 = time.perf_counter()
        proc.send_signal(signal.SIGUSR1)
        stamps = [float(t) for t in proc.stdout.readline().split()]
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if perf.returncode != 0 or not os.path.exists(data):
        fail(f"perf record failed (exit {perf.returncode}); is perf permitted here "
             f"(kernel.perf_event_paranoid, CAP_PERFMON)?\n{perf.stderr.strip()}")
    inside = [(a, b) for a, b in zip(stamps, stamps[1:]) if a >= t0 and b <= t1]
    if not inside:
        fail(f"no call of {name} ran wholly while perf was attached: give more --seconds")
    return (int(ready[1]), int(ready[2])), (inside[-1][1] - inside[0][0]) / len(inside), len(inside)


def symbols(data):
    """(samples, shared object, symbol) for every symbol perf sampled."""
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio",
                             "--percent-limit", "0", "-F", "overhead,sample,dso,sym", "-t", SEP],
                            capture_output=True, text=True)
    if report.returncode != 0:
        fail(f"perf report failed (exit {report.returncode}):\n{report.stderr.strip()}")
    rows = []
    for line in report.stdout.splitlines():
        fields = [f.strip() for f in line.split(SEP)]
        if line.startswith("#") or len(fields) < 4:
            continue
        symbol = fields[3]
        if symbol[:1] == "[" and symbol[2:4] == "] ":  # [.] user, [k] kernel
            symbol = symbol[4:]
        rows.append((int(fields[1]), fields[2], symbol))
    return rows


def show(name, size, per_call, calls, rows):
    total = sum(n for n, _, _ in rows)
    print(f"\n{name} {size[0]} x {size[1]}: {per_call * 1e3:.2f} ms per call ({calls} calls while sampled), "
          f"{total} samples")
    if not total:
        return
    by_stage = dict.fromkeys(ORDER, 0)
    for n, dso, symbol in rows:
        by_stage[stage_of(dso, symbol)] += n
    print(f"   {'stage':28} {'%':>6} {'ms/call':>8}")
    for stage, n in by_stage.items():
        print(f"   {stage:28} {100 * n / total:6.1f} {per_call * 1e3 * n / total:8.2f}")
    print(f"   {'total':28} {100.0:6.1f} {per_call * 1e3:8.2f}")
    # Samples in liblsd the table has no stage for would otherwise pass unseen among the interpreter's.
    stray = [(n, s) for n, dso, s in rows if "liblsd" in dso and stage_of(dso, s) == ORDER[-1]]
    if sum(n for n, _ in stray) >= total / 1000:
        print(f"   liblsd samples under {ORDER[-1]}: {100 * sum(n for n, _ in stray) / total:.1f} % "
              f"({', '.join(s for _, s in sorted(stray, reverse=True)[:4])})")
    if any("image.cpython-" in dso and s.startswith("0x") for _, dso, s in rows):
        print("   the image module has no symbols here: its share of result reading counts under binding")
    print("   top 12 symbols")
    for n, dso, symbol in sorted(rows, key=lambda r: -r[0])[:12]:
        shown = symbol.replace("(anonymous namespace)", "(anon)")
        shown = shown if len(shown) <= 76 else shown[:73] + "..."
        print(f"   {100 * n / total:6.1f} %  {os.path.basename(dso)[:20]:20}  {shown:76}  {stage_of(dso, symbol)}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
        return 0
    from bench_lsd import PHOTOGRAPHS

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="NAME", default=DEFAULT,
                        help="photographs: " + ", ".join(PHOTOGRAPHS))
    parser.add_argument("--seconds", type=float, default=4.0, help="how long perf samples each (default 4)")
    args = parser.parse_args()
    unknown = [n for n in args.names if n not in PHOTOGRAPHS]
    if unknown:
        parser.error(f"no photograph {', '.join(unknown)}; choose from {', '.join(PHOTOGRAPHS)}")
    if shutil.which("perf") is None:
        fail("perf is not installed: this profile needs it (linux-perf, or linux-tools for the running kernel)")
    version = subprocess.run(["perf", "--version"], capture_output=True, text=True).stdout.strip()
    cpu = min(os.sched_getaffinity(0))
    timing.header(f"{version}, cpu-clock at {HZ} Hz for {args.seconds:g} s a photograph, worker on CPU {cpu}")
    with tempfile.TemporaryDirectory(prefix="profile-lsd-") as folder:
        for name in args.names:
            data = os.path.join(folder, f"{name}.data")
            size, per_call, calls = record(name, args.seconds, data)
            show(name, size, per_call, calls, symbols(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
