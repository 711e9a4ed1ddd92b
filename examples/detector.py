"""The trained tag detector (examples/models/tag_detector.pt, made by examples/train_detector.py)
and the working directory PointScan loads it from, as users run it: a "yolov5" source tree under
the current directory, loaded through torch's model hub.

`yolov5_workdir()` makes that directory for the duration of a `with` block:

- a temporary working directory holding "yolov5", a link to the installed YOLOv5 package's tree;
- a no-op stand-in for `ultralytics.utils.checks.check_requirements` (the package imports only
  that function from the much larger ultralytics package, and the real one installs missing
  packages at run time), and one for `roboflow` (imported at the top of the training module; the
  dataset hosting it talks to is never used here); each only where the real package is absent;
- a private YOLOV5_CONFIG_DIR holding a local font as Arial.ttf (the training's dataset check
  downloads one otherwise), so that the user's own configuration folder is neither read nor written;
- torch's weights-only unpickling allowing exactly the classes the checkpoint names, once they are
  found to be YOLOv5's model classes or torch.nn modules (anything else is refused).

The working directory, the search path, the environment and the modules imported under the
tree's top-level names are restored on exit; the loaded detector keeps working after it::

    with yolov5_workdir():
        scan = PointScan(str(DETECTOR_FILE), anomaly_classes=..., device="cpu")

Give PointScan an absolute path: the package takes a bare relative name for a model hub
repository first.
"""

import atexit
import contextlib
import functools
import importlib
import importlib.util
import os
import pathlib
import shutil
import sys
import tempfile
import types

DETECTOR_FILE = pathlib.Path(__file__).resolve().parent / "models" / "tag_detector.pt"
# Module prefixes whose classes a detector checkpoint may name.
ALLOWED_MODULES = ("yolov5.models.", "torch.nn.modules.")


class UnsafeCheckpoint(ValueError):
    """A checkpoint names a global that is not a YOLOv5 model class or a torch.nn module."""


@functools.cache
def yolov5_tree():
    """The installed YOLOv5 package's source folder."""
    spec = importlib.util.find_spec("yolov5")
    if spec is None or not spec.submodule_search_locations:
        raise ModuleNotFoundError("the YOLOv5 package is not installed (requirements/models.txt)")
    return pathlib.Path(next(iter(spec.submodule_search_locations))).resolve()


def _refuse(*args, **kwargs):
    raise RuntimeError("this stand-in has no implementation: the real package is not installed")


def standins():
    """The stand-in modules by name, for the packages YOLOv5 imports but never needs here."""
    checks = types.ModuleType("ultralytics.utils.checks")
    checks.check_requirements = lambda *args, **kwargs: None
    utils = types.ModuleType("ultralytics.utils")
    utils.checks = checks
    ultralytics = types.ModuleType("ultralytics")
    ultralytics.utils = utils
    version = types.ModuleType("roboflow.core.version")
    version.Version = type("Version", (), {"__init__": _refuse})
    core = types.ModuleType("roboflow.core")
    core.version = version
    roboflow = types.ModuleType("roboflow")
    roboflow.Roboflow = type("Roboflow", (), {"__init__": _refuse})
    roboflow.core = core
    return {"ultralytics": {"ultralytics": ultralytics, "ultralytics.utils": utils,
                            "ultralytics.utils.checks": checks},
            "roboflow": {"roboflow": roboflow, "roboflow.core": core,
                         "roboflow.core.version": version}}


_config = None


def config_dir():
    """A configuration folder of this process's own for YOLOv5, with a local font as Arial.ttf.
    The package reads the folder's name once, at import, so it lives as long as the process."""
    global _config
    if _config is None:
        import matplotlib

        folder = tempfile.mkdtemp(prefix="korvane-yolov5-config-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        font = pathlib.Path(matplotlib.get_data_path()) / "fonts" / "ttf" / "DejaVuSans.ttf"
        shutil.copyfile(font, pathlib.Path(folder) / "Arial.ttf")
        _config = pathlib.Path(folder)
    return _config


def checkpoint_classes(path):
    """The classes a weight file names, read from its pickle without unpickling it; raises
    UnsafeCheckpoint if one is not a YOLOv5 model class or torch.nn module. Needs the YOLOv5
    package importable (inside yolov5_workdir)."""
    import torch

    names = torch.serialization.get_unsafe_globals_in_checkpoint(str(path))
    classes, refused = [], []
    for name in names:
        module, _, attr = name.rpartition(".")
        cls = None
        if module.startswith(ALLOWED_MODULES):
            try:
                cls = getattr(importlib.import_module(module), attr, None)
            except ImportError:
                cls = None
        # Defined in that module (not a name it imported) and a network module.
        if (isinstance(cls, type) and issubclass(cls, torch.nn.Module)
                and cls.__module__ == module and cls.__qualname__ == attr):
            classes.append(cls)
        else:
            refused.append(name)
    if refused:
        raise UnsafeCheckpoint(f"{path} names globals that are not YOLOv5 model classes or torch.nn "
                               f"modules, refused: {', '.join(refused)}")
    return classes


@contextlib.contextmanager
def yolov5_workdir(checkpoint=DETECTOR_FILE):
    """A temporary working directory with "yolov5" linked to the package's tree, the stand-ins, a
    private config folder and weights-only unpickling allowing `checkpoint`'s classes (none when
    `checkpoint` is None); yields the directory. Everything is restored on exit."""
    import torch

    tree = yolov5_tree()
    saved_cwd, saved_path = os.getcwd(), list(sys.path)
    saved_env = os.environ.get("YOLOV5_CONFIG_DIR")
    saved_modules = set(sys.modules)
    placed = []
    work = tempfile.mkdtemp(prefix="korvane-yolov5-")
    config = config_dir()
    # The folder is read at the package's import: point an already imported one at it too.
    config_modules = [m for m in ("yolov5.utils.general", "yolov5.utils.plots") if m in sys.modules]
    saved_config = {m: sys.modules[m].CONFIG_DIR for m in config_modules}
    try:
        for package, modules in standins().items():
            if package not in sys.modules and importlib.util.find_spec(package) is None:
                sys.modules.update(modules)
                placed += modules
        os.environ["YOLOV5_CONFIG_DIR"] = str(config)
        for m in config_modules:
            sys.modules[m].CONFIG_DIR = config
        # Imported here, before the change of directory, the package is the installed one, not
        # the link in the temporary directory (a search path holding "" would find that first).
        importlib.import_module("yolov5.utils.general")
        os.symlink(tree, pathlib.Path(work, "yolov5"))
        # The hub puts "yolov5", relative, on the search path while it loads; the import system
        # keeps a finder for that name bound to the directory it first met it in.
        sys.path_importer_cache.pop("yolov5", None)
        os.chdir(work)
        allowed = checkpoint_classes(checkpoint) if checkpoint is not None else []
        with torch.serialization.safe_globals(allowed):
            yield pathlib.Path(work)
    finally:
        os.chdir(saved_cwd)
        sys.path[:] = saved_path
        if saved_env is None:
            os.environ.pop("YOLOV5_CONFIG_DIR", None)
        else:
            os.environ["YOLOV5_CONFIG_DIR"] = saved_env
        for m, value in saved_config.items():
            sys.modules[m].CONFIG_DIR = value
        sys.path_importer_cache.pop("yolov5", None)
        for name in placed:
            sys.modules.pop(name, None)
        # The package also imports parts of its tree under top-level names ("models", "utils"),
        # which would shadow the caller's own modules of those names. Its own modules go too: they
        # import those names and put the tree on the search path only when first imported, so a
        # later import must run them again.
        for name in set(sys.modules) - saved_modules:
            origin = getattr(sys.modules[name], "__file__", None)
            if origin and os.path.realpath(origin).startswith(str(tree) + os.sep):
                del sys.modules[name]
        shutil.rmtree(work, ignore_errors=True)
