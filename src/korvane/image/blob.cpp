// BlobDetector: OpenCV's simple blob detector, configured once.
#include "common/pyimports.hpp"
#include "image/api.hpp"

namespace korvane::image {

// Configures one OpenCV blob detector and stores it on the Python instance, so init must run
// before the first call, which looks that attribute up again and delegates to it.
void blob_detector_init(const py::object &self, const py::object &min_circle_area,
                        const py::object &max_circle_area) {
  auto &cv = cv2();
  py::object params = cv.attr("SimpleBlobDetector_Params")();
  params.attr("filterByArea") = true;
  params.attr("minArea") = min_circle_area;
  params.attr("maxArea") = max_circle_area;
  // No circularity bounds are set here, so the library's defaults stay in force.
  params.attr("filterByCircularity") = true;
  self.attr("detector") = cv.attr("SimpleBlobDetector_create")(params);
}

py::object blob_detector_call(const py::object &self, const py::object &image) {
  return self.attr("detector").attr("detect")(image);
}

}  // namespace korvane::image
