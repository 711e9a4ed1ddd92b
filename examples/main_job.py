"""korvane's main job on built-in synthetic data.

Runs each demonstration step in turn and writes its results into one output folder (``out/`` by
default, or the folder given as the first argument). Nothing is downloaded.
"""

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
# Steps in the order a user meets them; each module has run(out_dir) -> list of written paths.
STEPS = ["job_align", "job_pointscan", "job_road", "job_lines"]


def main(argv):
    missing = [f"{name}.py" for name in STEPS if not (HERE / f"{name}.py").is_file()]
    if missing:
        raise FileNotFoundError(f"steps of the main job missing from {HERE}: {', '.join(missing)}")
    out_dir = pathlib.Path(argv[1] if len(argv) > 1 else "out").resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(HERE))
    for name in STEPS:
        step = importlib.import_module(name)
        print(f"== {step.TITLE}", flush=True)
        for path in step.run(out_dir):
            print(f"   wrote {path}", flush=True)
    print(f"All results are in {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
