"""Peak memory of anomfit.train at resize 128 with the b4 backbone (random weights placed in a
temporary TORCH_HOME), for N = 256 and N = 2000 training images, and of the straightforward
formulation (all features held until the end) for N = 256. Each run is a fresh child process; the
peak is its maximum resident set size.

Goals: peak(2000) at most 10% above peak(256); peak(256) no higher than the straightforward one.
Usage: bench_anomfit_memory.py [--baseline-all] [N ...]   (default: 256 2000; --baseline-all also
runs the straightforward formulation at every N, which holds every feature: gigabytes at 2000)
"""

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import timing


def child(which, root, out):
    import torch

    # Memory is measured here, not speed: a few torch threads keep a shared machine responsive.
    torch.set_num_threads(min(4, torch.get_num_threads()))
    sys.argv = sys.argv[:1]
    start = time.perf_counter()
    if which == "native":
        from korvane.anomfit import train
    else:
        from reference.anomfit import train
    train(root, out, batch_size=128, resize=128, arch="b4")
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"peak_mib": peak_kib / 1024, "seconds": seconds}))


def make_data(base, counts):
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(0)
    full = pathlib.Path(base, f"n{max(counts)}", "rfid", "train", "good")
    full.mkdir(parents=True)
    for i in range(max(counts)):
        card = np.full((128, 128, 3), 200, np.uint8)
        card[20:108, 10 + i % 7:118:9] = 40
        card = np.clip(card + rng.integers(-15, 15, card.shape), 0, 255).astype(np.uint8)
        Image.fromarray(card).save(full / f"{i:04d}.png")
    roots = {}
    for n in counts:
        folder = pathlib.Path(base, f"n{n}", "rfid", "train", "good")
        if n != max(counts):
            folder.mkdir(parents=True)
            for i in range(n):
                (folder / f"{i:04d}.png").symlink_to(full / f"{i:04d}.png")
        roots[n] = str(pathlib.Path(base, f"n{n}"))
    return roots


def run(which, root, out, home):
    # Memory is measured, not speed: few BLAS threads keep the NumPy loop of the baseline bearable.
    env = dict(os.environ, TORCH_HOME=home, OPENBLAS_NUM_THREADS="4")
    done = subprocess.run([sys.executable, __file__, "--child", which, root, out], env=env, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
        return 0
    from reference.anomfit import place_random_weights

    timing.header("peak resident memory of anomfit.train, b4 at resize 128")
    baseline_all = "--baseline-all" in sys.argv[1:]
    counts = sorted({int(a) for a in sys.argv[1:] if a != "--baseline-all"} or {256, 2000})
    with tempfile.TemporaryDirectory(prefix="bench-anomfit-") as base:
        home = os.path.join(base, "torch_home")
        place_random_weights(home, "efficientnet-b4")
        roots = make_data(base, counts)
        results = {}
        small = counts[0]
        runs = [("baseline", n) for n in (counts if baseline_all else [small])] + [("native", n) for n in counts]
        for which, n in runs:
            r = run(which, roots[n], os.path.join(base, f"out-{which}-{n}"), home)
            results[which, n] = r
            print(f"{which:8s} N={n:5d}: peak {r['peak_mib']:8.1f} MiB, {r['seconds']:6.1f} s", flush=True)
    base_small = results["baseline", small]["peak_mib"]
    native_small = results["native", small]["peak_mib"]
    print(f"native N={small} / straightforward N={small}: {native_small / base_small:.2f} (goal <= 1.00)")
    ok = native_small <= base_small
    for n in counts[1:]:
        ratio = results["native", n]["peak_mib"] / native_small
        print(f"native N={n} / native N={small}: {ratio:.3f} (goal <= 1.10)")
        ok &= ratio <= 1.10
        if ("baseline", n) in results:
            grown = results["baseline", n]["peak_mib"] / base_small
            print(f"straightforward N={n} / straightforward N={small}: {grown:.3f}")
    print("goals met" if ok else "GOAL MISSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
