"""binarize_image written with NumPy: the result and the in-place effect korvane's must agree with."""

import numpy as np


def binarize_image(image, upper_limit):
    assert np.amax(image) > 1
    image[image < upper_limit] = 0
    return 255 - image
