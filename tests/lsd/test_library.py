"""Finding and loading the native library."""

import ctypes
import os
import shutil

import pytest

import korvane.image as image_module
from korvane.image import LineSegmentDetector

BUNDLED = os.path.join(os.path.dirname(image_module.__file__), "lib", "linux", "liblsd.so")


@pytest.fixture
def no_bundled(tmp_path, monkeypatch):
    """Points the module's file into an empty folder and runs from another empty one."""
    home = tmp_path / "pkg"
    home.mkdir()
    monkeypatch.setattr(image_module, "__file__", str(home / "image.so"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return tmp_path


def place_library(folder):
    target = folder / "linux" / "liblsd.so"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(BUNDLED, target)
    return str(target)


def test_the_bundled_library_is_found_beside_the_module():
    det = LineSegmentDetector()
    assert det.lsdlib._name == BUNDLED
    assert LineSegmentDetector().lsdlib._name == BUNDLED  # every detector finds the same file
    assert det.load_lsd_library()._name == BUNDLED


def test_only_lsdget_is_exported():
    lib = ctypes.CDLL(BUNDLED)
    assert hasattr(lib, "lsdGet")
    for internal in ["format_result", "_ZN3lsd6detectEPKdiiRKNS_6ParamsERSt6vectorINS_7SegmentESaIS5_EE"]:
        assert not hasattr(lib, internal)


def test_nothing_found_raises_import_error(no_bundled):
    with pytest.raises(ImportError) as info:
        LineSegmentDetector()
    assert str(info.value) == "Cannot load dynamic library. Did you compile LSD?"
    assert LineSegmentDetector.load_lsd_library(None) is None


def test_absolute_module_path_looks_in_lib_beside_it(no_bundled):
    path = place_library(no_bundled / "pkg" / "lib")
    assert LineSegmentDetector().lsdlib._name == path


def test_second_pass_takes_the_bare_name_from_the_current_directory(no_bundled):
    place_library(no_bundled / "work")
    assert LineSegmentDetector().lsdlib._name == "linux/liblsd.so"


def test_relative_module_path_walks_up_the_ancestors(no_bundled, monkeypatch):
    # With the module at "pkg/image.so" (relative), "pkg/lib/linux/liblsd.so" is tried below the
    # module's absolute folder and each of its ancestors in turn.
    (no_bundled / "work" / "pkg").mkdir()
    monkeypatch.setattr(image_module, "__file__", os.path.join("pkg", "image.so"))
    path = place_library(no_bundled / "pkg" / "lib")  # below an ancestor of work/pkg
    assert LineSegmentDetector().lsdlib._name == str(no_bundled / "pkg" / "lib" / "linux" / "liblsd.so")
    assert os.path.exists(path)


def test_failed_attempts_are_skipped_but_interrupts_are_not(monkeypatch):
    real = ctypes.cdll.LoadLibrary
    tried = []

    def flaky(path):
        tried.append(path)
        if len(tried) == 1:
            raise OSError("first attempt fails")
        return real(path)

    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", flaky)
    assert LineSegmentDetector().lsdlib._name == BUNDLED
    assert len(tried) == 2 and tried[0] == tried[1] == BUNDLED  # the walk retries the same absolute path

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", interrupted)
    with pytest.raises(KeyboardInterrupt):
        LineSegmentDetector()
