"""Three-channel widening of grey planes whose extents are near 2^31: the output size is counted
without wrapping, so NumPy refuses the output instead of a small array being written."""

import sys

import numpy as np
import pytest

from korvane import image as kimg

# With 32-bit pointers NumPy makes no array of 2^31 samples, so there the planes are as large as it
# allows while their three-channel widening is not.
HUGE = ([(2**31, 2**31), (2**31 - 1, 2**31 - 1), (2**31, 2**20)] if sys.maxsize > 2**32
        else [(2**15, 2**15), (46340, 46340), (2**16, 2**14)])


def grey(shape):
    return np.broadcast_to(np.uint8(7), shape)  # stride 0: one sample, however large


@pytest.mark.parametrize("shape", HUGE)
def test_concatenate_refuses_a_widening_no_buffer_holds(shape):
    with pytest.raises((ValueError, MemoryError), match="array is too big|Unable to allocate"):
        kimg.concatenate_two_image(grey(shape), np.zeros((1, 1, 3), np.uint8), 0)


@pytest.mark.parametrize("shape", HUGE)
def test_align_refuses_a_grey_canvas_no_buffer_holds(shape):
    square = [[0, 0], [4, 0], [4, 4], [0, 4]]
    with pytest.raises((ValueError, MemoryError), match="array is too big|Unable to allocate"):
        kimg.align_img(np.zeros((4, 4, 3), np.uint8), square, im2=grey(shape))


def test_a_stride_zero_plane_widens_like_numpy():
    plane = np.broadcast_to(np.arange(5, dtype=np.uint16), (3, 5))
    want = np.repeat(plane[..., None], 3, axis=-1)
    got = kimg.concatenate_two_image(plane, np.zeros((1, 5, 3), np.uint16), 0)
    np.testing.assert_array_equal(got[:3], want)
