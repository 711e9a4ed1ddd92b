"""korvane's main job on built-in synthetic data.

Runs each demonstration step in turn and writes its results into one output folder (``out/`` by
default). The inspection road runs the trained tag detector committed under examples/models and
trains on ImageNet backbone weights fetched from the model hub (or a folder of your own); nothing
else is downloaded.

    python examples/main_job.py [OUT] [--arch b0 --arch b4] [--backbone-weights DIR] [--detector FILE]
"""

import argparse
import importlib
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
# Steps in the order a user meets them; each module has run(out_dir, options) -> written paths.
STEPS = ["job_align", "job_pointscan", "job_road", "job_lines"]


def parse(argv):
    parser = argparse.ArgumentParser(prog="main_job", description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="out", help="output folder (default: out)")
    parser.add_argument("--arch", dest="archs", action="append", choices=["b0", "b1", "b4", "b7"],
                        help="backbone variant of the inspection road; repeat for several "
                             "(default: b0 and b4)")
    parser.add_argument("--backbone-weights", metavar="DIR",
                        help="folder holding your own efficientnet_pytorch weight files, used "
                             "instead of the model hub's")
    parser.add_argument("--detector", metavar="FILE",
                        help="YOLOv5 weight file of your own tag detector (classes RFID and KP)")
    return parser.parse_args(argv)


def main(argv):
    options = parse(argv[1:])
    missing = [f"{name}.py" for name in STEPS if not (HERE / f"{name}.py").is_file()]
    if missing:
        raise FileNotFoundError(f"steps of the main job missing from {HERE}: {', '.join(missing)}")
    out_dir = pathlib.Path(options.out).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(HERE))
    start = time.perf_counter()
    for name in STEPS:
        step = importlib.import_module(name)
        print(f"== {step.TITLE}", flush=True)
        for path in step.run(out_dir, options):
            print(f"   wrote {path}", flush=True)
    print(f"All results are in {out_dir} ({time.perf_counter() - start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
