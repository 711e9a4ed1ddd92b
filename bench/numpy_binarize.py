"""NumPy formulation of binarize_image: the baseline that bench_binarize.py measures against."""

import numpy as np


def binarize_image(image, upper_limit):
    assert np.amax(image) > 1
    image[image < upper_limit] = 0
    return 255 - image
