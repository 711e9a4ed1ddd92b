// PointScan.gen_crop_kp_dict: the crop records in four phases, with the objects' own operators, each
// phase writing into the mapping as it goes, so that a failure leaves the state it reached.
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/imports.hpp"
#include "pointscan/values.hpp"

#include <utility>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

py::list pair(py::object a, py::object b) {
  py::list l(2);
  l[0] = std::move(a);
  l[1] = std::move(b);
  return l;
}

// [x - crop[0], y - crop[2]]: a point relative to the crop box's top-left corner.
py::list relative(const py::handle &crop, const py::handle &x, const py::handle &y) {
  return pair(pyop::sub(x, pyop::getitem(crop, 0)), pyop::sub(y, pyop::getitem(crop, 2)));
}

}  // namespace

void gen_crop_kp_dict(const py::object &self) {
  // The record keys and the list method, made once per call rather than at every use.
  const py::str kCrop("crop"), kKps("kps"), kKpsOrig("kps_orig"), kAppend("append");
  py::object mapping = defaultdict_type()(builtins().attr("dict"));
  self.attr("crop_kp_dict") = mapping;
  // Phase 1: every keypoint to each box that strictly holds it; a crop enters with its first one.
  for (auto entry : self.attr("keypoint_list")) {
    auto v = unpack_exact(entry, 3);
    const py::object &x = v[1], &y = v[2];
    py::ssize_t cid = 0;
    for (auto crop : self.attr("crop_xy_list")) {
      py::int_ key(cid++);
      // crop[0] < x < crop[1] and crop[2] < y < crop[3], each bound read only when needed
      if (!pyop::less(pyop::getitem(crop, 0), x) || !pyop::less(x, pyop::getitem(crop, 1))) continue;
      if (!pyop::less(pyop::getitem(crop, 2), y) || !pyop::less(y, pyop::getitem(crop, 3))) continue;
      if (!pyop::contains(mapping, key)) {
        py::object rec = mapping[key];
        rec[kCrop] = crop;
        rec[kKps] = py::list();
        rec[kKpsOrig] = py::list();
      }
      py::object rec = mapping[key];
      rec[kKps].attr(kAppend)(relative(crop, x, y));
      rec[kKpsOrig].attr(kAppend)(pair(x, y));
    }
  }
  // Phase 2: fewer than four points drop the crop; more are clustered to four centres, fitted in
  // photograph coordinates. KMeans is looked up at each use, so callers may swap the class.
  py::list ids(mapping.attr("keys")());
  for (auto cid : ids) {
    py::object rec = mapping[cid];
    const auto n = py::len(rec[kKpsOrig]);
    if (n < 4) {
      mapping.attr("__delitem__")(cid);
    } else if (n > 4) {
      rec[kKps] = py::list();
      py::object km = sklearn_cluster().attr("KMeans")("n_clusters"_a = 4);
      km.attr("fit")(rec[kKpsOrig]);
      rec[kKpsOrig] = km.attr("cluster_centers_");
      py::object crop = rec[kCrop];
      for (auto c : py::object(rec[kKpsOrig])) {
        auto xy = unpack_exact(c, 2);
        rec[kKps].attr(kAppend)(relative(crop, xy[0], xy[1]));
      }
    }
  }
  // Phase 3: both point lists ordered; "kps" is "kps_orig" shifted, so they get the same order.
  for (auto cid : mapping) {
    py::object rec = mapping[cid];
    rec[kKps] = rotate_kps(rec[kKps]);
    rec[kKpsOrig] = rotate_kps(rec[kKpsOrig]);
  }
  // Phase 4
  for (auto cid : mapping) mapping[cid]["is_anomaly"] = 0;
}

}  // namespace korvane::pointscan
