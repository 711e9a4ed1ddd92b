"""What every benchmark shares: the reference package on the import path, interleaved timing of a
korvane call and its peers, CPU pinning, and the line that says which build is being measured.

The benchmarks run as scripts (``python bench/bench_x.py``), so Python puts bench/ on sys.path but
not the repository root; importing this module adds the root, for ``reference``. Set
KORVANE_BENCH_CPUS (e.g. "2" or "2,3") to pin a whole run to those CPUs.
"""

import filecmp
import importlib
import os
import pathlib
import statistics
import sys
import time
from typing import NamedTuple

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(1, str(ROOT))  # after bench/ itself, before the installed packages


class Figures(NamedTuple):
    """Seconds per call."""

    best: float
    median: float


def compare(fns, repeat=20, number=1, setup=None):
    """Times the functions in turns, one sample of each per round, so that a change in the machine's
    load falls on all of them alike; each is called once untimed first. A sample is `number` calls.
    With `setup`, every call gets a fresh setup() value made outside the timed span (number must then
    be 1). Returns Figures per function."""
    if setup is not None and number != 1:
        raise ValueError("setup makes a fresh value per call: number must be 1")
    for fn in fns:
        fn() if setup is None else fn(setup())
    samples = [[] for _ in fns]
    for _ in range(repeat):
        for fn, out in zip(fns, samples):
            if setup is None:
                start = time.perf_counter()
                for _ in range(number):
                    fn()
            else:
                value = setup()
                start = time.perf_counter()
                fn(value)
            out.append((time.perf_counter() - start) / number)
    return [Figures(min(s), statistics.median(s)) for s in samples]


def pin(cpus):
    """Runs this process, and the threads and children it starts from now on, on `cpus` only."""
    os.sched_setaffinity(0, {int(c) for c in cpus})
    return sorted(os.sched_getaffinity(0))


def _cache_values(cache, names):
    found = {}
    for line in cache.read_text(errors="replace").splitlines():
        key, sep, value = line.partition("=")
        if sep and key.split(":")[0] in names:
            found[key.split(":")[0]] = value
    return found


def _compiler_version(build):
    # CMake keeps the compiler's identity beside the cache, in CMakeFiles/<cmake version>/.
    for path in sorted(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")):
        values = {}
        for line in path.read_text(errors="replace").splitlines():
            for key in ("CMAKE_CXX_COMPILER_ID", "CMAKE_CXX_COMPILER_VERSION"):
                if line.startswith(f"set({key} "):
                    values[key] = line.split(" ", 1)[1].rstrip(")").strip('"')
        if values:
            return " ".join(values[k] for k in ("CMAKE_CXX_COMPILER_ID", "CMAKE_CXX_COMPILER_VERSION") if k in values)
    return ""


def _image_module_file():
    # import_module, not `import korvane.image`: korvane.pointscan may have loaded the module without
    # setting it as an attribute of the package.
    return pathlib.Path(importlib.import_module("korvane.image").__file__)


def build_folder():
    """The CMake build folder whose image module is the one imported, byte for byte, or None.
    Looked for in KORVANE_BUILD_DIR, then pip's fixed build folder (pyproject's build-dir,
    build/release), then the other folders under build/ (the sanitizer build, a worktree's)."""
    installed = _image_module_file()
    candidates = [pathlib.Path(os.environ["KORVANE_BUILD_DIR"])] if os.environ.get("KORVANE_BUILD_DIR") else []
    candidates += [ROOT / "build" / "release"] + [cache.parent for cache in sorted(ROOT.glob("build/*/CMakeCache.txt"))]
    for build in candidates:
        if not (build / "CMakeCache.txt").is_file():
            continue
        built = next(build.rglob(installed.name), None)
        if built is not None and filecmp.cmp(built, installed, shallow=False):
            return build
    return None


def build_line():
    """Which build the figures are of: build type and compiler, from the build folder's CMake cache."""
    where = _image_module_file().parent
    build = build_folder()
    if build is None:
        return f"korvane from {where}: build type and compiler unknown (no build folder here made it)"
    values = _cache_values(build / "CMakeCache.txt", {"CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER",
                                                      "CMAKE_CXX_COMPILER_VERSION", "KORVANE_SANITIZE"})
    version = values.get("CMAKE_CXX_COMPILER_VERSION") or _compiler_version(build) or "version unknown"
    line = (f"korvane from {where}: {values.get('CMAKE_BUILD_TYPE') or 'unknown'} build, "
            f"{version} ({values.get('CMAKE_CXX_COMPILER', 'compiler unknown')}), built in {build}")
    if values.get("KORVANE_SANITIZE"):
        line += f", sanitizers {values['KORVANE_SANITIZE']} (figures are not representative)"
    return line


def header(*details):
    """Prints the build line, the CPUs the run may use, and the benchmark's own details."""
    print(build_line())
    cpus = sorted(os.sched_getaffinity(0))
    pinned = " (pinned by KORVANE_BENCH_CPUS)" if os.environ.get("KORVANE_BENCH_CPUS") else ""
    print(f"{len(cpus)} usable CPUs{pinned}" + "".join(f"; {d}" for d in details), flush=True)


if os.environ.get("KORVANE_BENCH_CPUS"):
    pin(os.environ["KORVANE_BENCH_CPUS"].split(","))
