"""BlobDetector: a configured OpenCV simple blob detector."""

import cv2
import numpy as np
import pytest

from korvane import image as kimg


def canvas(shape=(200, 300)):
    return np.full(shape, 255, np.uint8)  # the detector looks for dark blobs on light ground


def keypoint_tuple(kp):
    return (kp.pt, kp.size, kp.angle, kp.response, kp.octave, kp.class_id)


class TestConfiguration:
    def test_plain_class_with_one_public_attribute(self):
        det = kimg.BlobDetector(50, 5000)
        assert kimg.BlobDetector.__bases__ == (object,)
        assert kimg.BlobDetector.__module__ == "korvane.image"
        assert vars(det).keys() == {"detector"}
        assert isinstance(det.detector, cv2.SimpleBlobDetector)

    def test_four_fields_set_and_the_rest_at_defaults(self):
        params = kimg.BlobDetector(min_circle_area=12.5, max_circle_area=900).detector.getParams()
        default = cv2.SimpleBlobDetector_Params()
        assert params.filterByArea and params.filterByCircularity
        assert (params.minArea, params.maxArea) == (12.5, 900)
        for field in ("minThreshold", "maxThreshold", "thresholdStep", "minDistBetweenBlobs",
                      "minRepeatability", "filterByColor", "blobColor", "minCircularity",
                      "maxCircularity", "filterByInertia", "minInertiaRatio", "filterByConvexity",
                      "minConvexity"):
            assert getattr(params, field) == getattr(default, field), field

    @pytest.mark.parametrize("args, kwargs", [((1,), {}), ((1, 2, 3), {}), ((), {"max_circle_area": 2}),
                                              ((1,), {"min_circle_area": 2, "max_circle_area": 3}),
                                              ((1, 2), {"other": 3})])
    def test_argument_binding_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            kimg.BlobDetector(*args, **kwargs)

    def test_text_area_raises_the_library_error(self):
        with pytest.raises(TypeError, match="float"):
            kimg.BlobDetector("small", 100)


class TestDetection:
    @pytest.mark.parametrize("colour", [False, True])
    def test_circle_in_range_reported_once_with_centre_and_diameter(self, colour):
        img = canvas()
        cv2.circle(img, (120, 90), 15, 0, -1)
        if colour:
            img = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
        (kp,) = kimg.BlobDetector(100, 5000)(img)
        assert kp.pt == pytest.approx((120, 90), abs=0.5)
        assert kp.size == pytest.approx(30, abs=2)

    @pytest.mark.parametrize("radius", [4, 40])
    def test_circle_outside_the_area_range_is_not_reported(self, radius):
        img = canvas()
        cv2.circle(img, (150, 100), radius, 0, -1)
        assert len(kimg.BlobDetector(200, 2000)(img)) == 0

    def test_elongated_blob_is_not_reported(self):
        img = canvas()
        cv2.rectangle(img, (50, 95), (250, 105), 0, -1)  # area about 2000, far from circular
        assert len(kimg.BlobDetector(100, 5000)(img)) == 0

    def test_uniform_image_gives_empty_sequence(self):
        assert len(kimg.BlobDetector(10, 5000)(canvas())) == 0

    def test_result_is_what_the_detector_returns(self):
        img = canvas()
        for centre in ((60, 60), (200, 120)):
            cv2.circle(img, centre, 12, 0, -1)
        det = kimg.BlobDetector(100, 5000)
        got = det(image=img)
        want = det.detector.detect(img)
        assert type(got) is type(want) and len(got) == 2
        assert [keypoint_tuple(k) for k in got] == [keypoint_tuple(k) for k in want]

    def test_replacing_the_detector_changes_the_calls(self):
        img = canvas()
        cv2.circle(img, (100, 100), 15, 0, -1)
        det = kimg.BlobDetector(100, 5000)
        assert len(det(img)) == 1
        params = cv2.SimpleBlobDetector_Params()
        params.filterByArea, params.minArea, params.maxArea = True, 10, 50
        det.detector = cv2.SimpleBlobDetector_create(params)
        assert len(det(img)) == 0

    def test_library_error_for_an_unusable_image(self):
        with pytest.raises(cv2.error):
            kimg.BlobDetector(10, 100)(np.zeros((20, 20, 5), np.uint8))
