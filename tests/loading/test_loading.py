"""How the extension modules load: search path, the sibling image module, exported symbols."""

import importlib.machinery
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvane
from reference.platform import needs_torch

PKG_DIR = pathlib.Path(korvane.__file__).resolve().parent


def run_python(code, cwd=None):
    """Runs `code` in a fresh interpreter; returns its stdout, failing the test on a non-zero exit."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def extension_file(name):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = PKG_DIR / (name + suffix)
        if path.exists():
            return path
    pytest.fail(f"no built module {name} in {PKG_DIR}")


def test_image_appends_its_folder_and_imports_the_remover():
    out = run_python("""
        import sys
        before = list(sys.path)
        import korvane.image
        added = sys.path[len(before):]
        print(added[0])
        print('get_foreground_mask' in sys.modules, 'matplotlib' in sys.modules, 'ctypes' in sys.modules)
    """)
    added, flags = out.splitlines()
    assert pathlib.Path(added) == PKG_DIR
    assert flags == "True True True"


def test_pointscan_loads_image_and_appends_without_deduplication():
    out = run_python("""
        import sys
        n = len(sys.path)
        import korvane.pointscan
        print(sys.path[n:])
        print('korvane.image' in sys.modules)
        import korvane
        import korvane.image
        print(korvane.image is sys.modules['korvane.image'], callable(korvane.image.align_img))
    """)
    added, loaded, attribute = out.splitlines()
    # Both modules append the same folder; neither checks for an entry already there.
    assert added.count(str(PKG_DIR)) == 2
    assert loaded == "True"
    # As after an import statement, the package holds the submodule as its attribute.
    assert attribute == "True True"


def test_missing_background_remover_fails_the_import(tmp_path):
    pkg = tmp_path / "korvane"
    shutil.copytree(PKG_DIR, pkg, ignore=shutil.ignore_patterns("get_foreground_mask.py", "__pycache__"))
    proc = subprocess.run([sys.executable, "-c", "import korvane.image"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    assert "ModuleNotFoundError: No module named 'get_foreground_mask'" in proc.stderr


@pytest.mark.parametrize("first, second", [("korvane.image", "image"), ("image", "korvane.image")])
def test_second_load_under_another_name_gives_the_same_module(first, second):
    out = run_python(f"""
        import sys
        sys.path.append({str(PKG_DIR)!r})
        import importlib
        a = importlib.import_module({first!r})
        b = importlib.import_module({second!r})
        import numpy as np
        crop = b.align_img(np.zeros((20, 20), np.uint8), [[0, 0], [20, 0], [20, 20], [0, 20]])
        print(a is b, crop.shape)
    """)
    assert out.strip() == "True (128, 128, 3)"


@pytest.fixture
def decoy(tmp_path):
    """A folder whose image.py fails when imported, for putting first on the search path."""
    folder = tmp_path / "decoy"
    folder.mkdir()
    (folder / "image.py").write_text("raise RuntimeError('decoy image module imported')\n")
    return folder


def test_pointscan_takes_its_own_image_module_not_a_decoy(decoy):
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(decoy)!r})
        import korvane.pointscan
        print(sys.modules['korvane.image'].__file__)
        print('image' in sys.modules)
    """)
    image_file, plain_loaded = out.splitlines()
    assert pathlib.Path(image_file) == extension_file("image")
    assert plain_loaded == "False"


def test_top_level_pointscan_loads_the_file_beside_it(decoy):
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(decoy)!r})
        sys.path.insert(0, {str(PKG_DIR)!r})
        import pointscan
        print(sys.modules['image'].__file__)
    """)
    assert pathlib.Path(out.strip()) == extension_file("image")


@pytest.mark.parametrize("name", ["image", "pointscan", "anomfit"])
def test_module_exports_only_its_init_symbol(name):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", str(extension_file(name))],
                         capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


@pytest.mark.parametrize("module, names", [
    ("korvane.image", ["LineSegmentDetector", "BlobDetector", "check_is_gray", "align_img",
                       "rotate_image_around_center_with_theta", "binarize_image", "find_contours",
                       "mask_from_contours", "get_foreground_mask", "load_image", "save_image",
                       "show_image", "concatenate_two_image", "crop_image", "overlay_heatmap_on_image",
                       "mahalanobis_distances"]),
    ("korvane.pointscan", ["PointScan", "rotate_kps", "check_bbox_overlapping", "draw_bbox"]),
    pytest.param("korvane.anomfit", ["EfficientNetModified", "MVTecDataset", "create_seed", "show_feat_list",
                                      "denormalize", "embedding_concat", "calc_covinv", "train"],
                 marks=needs_torch),
])
def test_modules_define_their_names_in_order(module, names):
    out = run_python(f"""
        import {module} as m
        print(' '.join(n for n in vars(m) if not n.startswith('_')))
    """)
    assert out.split() == names


@needs_torch
def test_anomfit_loads_neither_of_the_other_modules():
    out = run_python("""
        import sys
        import korvane.anomfit
        print(sorted(n for n in sys.modules if n in ('korvane.image', 'korvane.pointscan', 'image',
                                                      'get_foreground_mask', 'cv2')))
    """)
    assert out.strip() == "[]"
