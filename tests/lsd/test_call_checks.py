"""The detector's argument checks: assertions that do not run under -O, and extents that lsdGet
cannot take refused before any buffer or file is made."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvane.image import LineSegmentDetector

from reference.lsd import result_files

COUNTED_SHAPE_READS = textwrap.dedent("""
    import numpy as np
    from korvane.image import LineSegmentDetector

    class Counted(np.ndarray):
        reads = 0

        @property
        def shape(self):
            type(self).reads += 1
            return np.ndarray.shape.__get__(self)

    def reference(img):
        assert isinstance(img, np.ndarray)
        assert len(img.shape) < 3
        rows, cols = img.shape

    img = np.zeros((8, 8)).view(Counted)
    LineSegmentDetector()(img)
    native, Counted.reads = Counted.reads, 0
    reference(img)
    print(native, Counted.reads)
""")


@pytest.mark.parametrize("flags, reads", [([], "2 2"), (["-O"], "1 1")])
def test_assertion_conditions_run_only_with_assertions_on(flags, reads):
    # Reads of `shape` by the call and by the Python formulation, with and without assertions.
    out = subprocess.run([sys.executable, *flags, "-c", COUNTED_SHAPE_READS], capture_output=True, text=True,
                         check=True, timeout=120)
    assert out.stdout.strip() == reads


# NumPy's extents are as wide as a pointer: with 32-bit pointers no array has 2^31 samples, so there
# the largest views are those whose doubles no buffer holds.
BEYOND_LSDGET = [
    ((2**31, 1), np.float64, "img has 2147483648 rows; lsdGet takes at most 2147483647"),
    ((1, 2**31), np.uint8, "img has 2147483648 cols; lsdGet takes at most 2147483647"),
    ((2**31, 1), object, "img has 2147483648 rows"),
    ((2**31 - 1, 2**31 - 1), np.uint8, "img of 2147483647 x 2147483647 samples is too large for one buffer"),
    ((2**31 - 1, 2**31 - 1), bool, "too large for one buffer of doubles"),
] if sys.maxsize > 2**32 else [
    ((2**15, 2**15), np.uint8, "img of 32768 x 32768 samples is too large for one buffer of doubles"),
    ((2**14 + 1, 2**14), bool, "too large for one buffer of doubles"),
    ((2**14 + 1, 2**14), object, "too large for one buffer of doubles"),
]


@pytest.mark.parametrize("shape, dtype, message", BEYOND_LSDGET)
def test_extents_beyond_lsdget_are_refused_not_wrapped(shape, dtype, message, result_dir):
    # Stride-0 views: as big as the extents say, yet they hold a single sample.
    img = np.broadcast_to(np.zeros((), dtype), shape)
    with pytest.raises(ValueError, match=message):
        LineSegmentDetector()(img)
    assert result_files(result_dir) == []
