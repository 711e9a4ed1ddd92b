// PointScan.gen_crop_kp_dict: the crop records, natively when the boxes and keypoints are plain
// numbers, the interpreter's way otherwise; either way a failure leaves the state it reached.
#include "common/pyimports.hpp"
#include "common/pyops.hpp"
#include "pointscan/api.hpp"
#include "pointscan/imports.hpp"
#include "pointscan/kernels/geometry.hpp"
#include "pointscan/values.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

constexpr const char *kCrop = "crop";
constexpr const char *kKps = "kps";
constexpr const char *kKpsOrig = "kps_orig";
constexpr const char *kIsAnomaly = "is_anomaly";

py::object new_crop_mapping() {
  return defaultdict_type()(builtins().attr("dict"));
}

py::list pair(py::object a, py::object b) {
  py::list l(2);
  l[0] = std::move(a);
  l[1] = std::move(b);
  return l;
}

// v - origin for plain numbers, with the interpreter's result type (int - int stays int).
py::object shifted(const PlainNumber &v, const PlainNumber &origin) {
  if (v.is_int && origin.is_int) return py::int_(v.i - origin.i);
  return py::float_(v.d - origin.d);
}

// Looked up at each use: the k-means path is rare and costly, and callers may swap the class.
py::object new_kmeans() { return sklearn_cluster().attr("KMeans")("n_clusters"_a = 4); }

// One keypoint entry [cls, x, y] of keypoint_list, with its coordinates as plain numbers when they are.
struct Keypoint {
  py::object x, y;
  PlainNumber nx, ny;
  bool plain = false;
};

// A crop record while the mapping is built natively. Until a record is clustered or ordered, its
// points are indices into the keypoints; after that it holds the Python objects of "kps" and
// "kps_orig" themselves.
struct Record {
  std::size_t crop_id = 0;
  py::object crop;
  PlainNumber xmin, ymin;
  std::vector<std::size_t> points;
  bool as_objects = false;
  py::object kps, kps_orig;
  bool removed = false;
  bool has_mark = false;
};

class NativeBuild {
 public:
  NativeBuild(const std::vector<Keypoint> &kps, py::object mapping) : kps_(kps), mapping_(std::move(mapping)) {}

  void assign(const std::vector<py::object> &crops, const std::vector<geometry::Box> &boxes,
              const std::vector<std::pair<PlainNumber, PlainNumber>> &origins) {
    std::vector<geometry::Point> pts(kps_.size());
    for (std::size_t k = 0; k < kps_.size(); ++k) pts[k] = {kps_[k].nx.d, kps_[k].ny.d};
    for (auto &cp : geometry::assign_keypoints(pts, boxes)) {
      Record r;
      r.crop_id = cp.crop_id;
      r.crop = crops[cp.crop_id];
      r.xmin = origins[cp.crop_id].first;
      r.ymin = origins[cp.crop_id].second;
      r.points = std::move(cp.keypoints);
      records_.push_back(std::move(r));
    }
  }

  // Fewer than four points: dropped; more: four k-means centres, fitted in photograph coordinates.
  void reduce() {
    for (auto &r : records_) {
      switch (geometry::reduction_for(r.points.size())) {
        case geometry::Reduction::drop:
          r.removed = true;
          break;
        case geometry::Reduction::keep:
          break;
        case geometry::Reduction::cluster: {
          r.as_objects = true;
          r.kps_orig = orig_list(r);
          py::list kps;
          r.kps = kps;
          py::object km = new_kmeans();
          km.attr("fit")(r.kps_orig);
          r.kps_orig = km.attr("cluster_centers_");
          py::object xmin = pyop::getitem(r.crop, 0), ymin = pyop::getitem(r.crop, 2);
          for (auto c : r.kps_orig) {
            auto xy = unpack_exact(c, 2);
            kps.append(pair(pyop::sub(xy[0], xmin), pyop::sub(xy[1], ymin)));
          }
          break;
        }
      }
    }
  }

  void order() {
    for (auto &r : records_) {
      if (r.removed) continue;
      if (r.as_objects) {
        r.kps = rotate_kps(r.kps);
        r.kps_orig = rotate_kps(r.kps_orig);
        continue;
      }
      // Four plain points: both orderings natively, each on its own values as rotate_kps would.
      std::array<PlainNumber, 8> rel, orig;
      for (std::size_t j = 0; j < 4; ++j) {
        const Keypoint &k = kps_[r.points[j]];
        orig[2 * j] = k.nx;
        orig[2 * j + 1] = k.ny;
        rel[2 * j] = minus(k.nx, r.xmin);
        rel[2 * j + 1] = minus(k.ny, r.ymin);
      }
      r.kps = corner_array(rel);
      r.kps_orig = corner_array(orig);
      r.as_objects = true;
    }
    for (auto &r : records_) r.has_mark = !r.removed;
  }

  // Writes the records, in their state so far, into the mapping.
  void publish() const {
    for (const auto &r : records_) {
      if (r.removed) continue;
      py::dict rec;
      rec[kCrop] = r.crop;
      if (r.as_objects) {
        rec[kKps] = r.kps;
        rec[kKpsOrig] = r.kps_orig;
      } else {
        py::list rel;
        for (auto k : r.points) rel.append(pair(shifted(kps_[k].nx, r.xmin), shifted(kps_[k].ny, r.ymin)));
        rec[kKps] = rel;
        rec[kKpsOrig] = orig_list(r);
      }
      if (r.has_mark) rec[kIsAnomaly] = 0;
      mapping_[py::int_(r.crop_id)] = rec;
    }
  }

 private:
  static PlainNumber minus(const PlainNumber &v, const PlainNumber &o) {
    if (v.is_int && o.is_int) return {static_cast<double>(v.i - o.i), v.i - o.i, true};
    return {v.d - o.d, 0, false};
  }

  py::list orig_list(const Record &r) const {
    py::list orig;
    for (auto k : r.points) orig.append(pair(kps_[k].x, kps_[k].y));
    return orig;
  }

  // numpy.asarray of the four ordered [x, y] pairs, or None when a corner slot stayed empty.
  static py::object corner_array(const std::array<PlainNumber, 8> &v) {
    std::array<double, 8> d;
    bool all_int = true;
    for (std::size_t i = 0; i < 8; ++i) {
      d[i] = v[i].d;
      all_int = all_int && v[i].is_int;
    }
    auto slots = geometry::order_corners(d.data(), 4, 2);
    if (!slots) return py::none();
    if (all_int) {
      // NumPy picks the integer type of the platform for Python ints.
      py::list rows;
      for (auto s : *slots) rows.append(pair(py::int_(v[2 * s].i), py::int_(v[2 * s + 1].i)));
      return np().attr("asarray")(rows);
    }
    py::array_t<double> out({py::ssize_t{4}, py::ssize_t{2}});
    double *o = out.mutable_data();
    for (std::size_t j = 0; j < 4; ++j) {
      o[2 * j] = d[2 * (*slots)[j]];
      o[2 * j + 1] = d[2 * (*slots)[j] + 1];
    }
    return out;
  }

  const std::vector<Keypoint> &kps_;
  py::object mapping_;
  std::vector<Record> records_;
};

// For crop boxes or keypoints that are not plain numbers: the four phases with the objects' own
// operators, filling the mapping as they go.
void gen_crop_kp_dict_interpreted(py::object &mapping, const std::vector<Keypoint> &kps,
                                  const std::vector<py::object> &crops, const std::exception_ptr &pending) {
  for (const Keypoint &k : kps) {
    const py::object &x = k.x, &y = k.y;
    for (std::size_t cid = 0; cid < crops.size(); ++cid) {
      const py::object &crop = crops[cid];
      // crop[0] < x < crop[1] and crop[2] < y < crop[3], each bound read only when needed
      if (!pyop::less(pyop::getitem(crop, 0), x) || !pyop::less(x, pyop::getitem(crop, 1))) continue;
      if (!pyop::less(pyop::getitem(crop, 2), y) || !pyop::less(y, pyop::getitem(crop, 3))) continue;
      py::int_ key(cid);
      if (!mapping.contains(key)) {
        py::object rec = mapping[key];
        rec[kCrop] = crop;
        rec[kKps] = py::list();
        rec[kKpsOrig] = py::list();
      }
      py::object rec = mapping[key];
      rec[kKps].attr("append")(pair(pyop::sub(x, pyop::getitem(crop, 0)), pyop::sub(y, pyop::getitem(crop, 2))));
      rec[kKpsOrig].attr("append")(pair(x, y));
    }
  }
  if (pending) std::rethrow_exception(pending);
  py::list ids(mapping.attr("keys")());
  for (auto cid : ids) {
    py::object rec = mapping[cid];
    const auto n = py::len(rec[kKpsOrig]);
    switch (geometry::reduction_for(n)) {
      case geometry::Reduction::drop:
        mapping.attr("__delitem__")(cid);
        break;
      case geometry::Reduction::keep:
        break;
      case geometry::Reduction::cluster: {
        rec[kKps] = py::list();
        py::object km = new_kmeans();
        km.attr("fit")(rec[kKpsOrig]);
        rec[kKpsOrig] = km.attr("cluster_centers_");
        py::object crop = rec[kCrop];
        for (auto c : py::object(rec[kKpsOrig])) {
          auto xy = unpack_exact(c, 2);
          rec[kKps].attr("append")(
              pair(pyop::sub(xy[0], pyop::getitem(crop, 0)), pyop::sub(xy[1], pyop::getitem(crop, 2))));
        }
        break;
      }
    }
  }
  for (auto cid : mapping) {
    py::object rec = mapping[cid];
    rec[kKps] = rotate_kps(rec[kKps]);
    rec[kKpsOrig] = rotate_kps(rec[kKpsOrig]);
  }
  for (auto cid : mapping) mapping[cid][kIsAnomaly] = 0;
}

// The crop box as four plain numbers, if it is a list or tuple that holds them first.
bool plain_box(const py::object &crop, geometry::Box &box, std::pair<PlainNumber, PlainNumber> &origin) {
  if (!PyList_CheckExact(crop.ptr()) && !PyTuple_CheckExact(crop.ptr())) return false;
  if (py::len(crop) < 4) return false;
  std::array<PlainNumber, 4> v;
  for (py::ssize_t i = 0; i < 4; ++i) {
    PyObject *item = PyList_CheckExact(crop.ptr()) ? PyList_GET_ITEM(crop.ptr(), i) : PyTuple_GET_ITEM(crop.ptr(), i);
    if (!plain_number(item, v[static_cast<std::size_t>(i)])) return false;
  }
  box = {v[0].d, v[1].d, v[2].d, v[3].d};
  origin = {v[0], v[2]};
  return true;
}

}  // namespace

void gen_crop_kp_dict(const py::object &self) {
  py::object mapping = new_crop_mapping();
  self.attr("crop_kp_dict") = mapping;
  // The keypoint entries, up to the first one that does not unpack into three values; its error is
  // raised once the entries before it are in the mapping.
  std::vector<Keypoint> kps;
  std::exception_ptr pending;
  bool all_plain = true;
  for (auto entry : self.attr("keypoint_list")) {
    try {
      auto v = unpack_exact(entry, 3);
      Keypoint k{v[1], v[2], {}, {}, false};
      k.plain = plain_number(k.x.ptr(), k.nx) && plain_number(k.y.ptr(), k.ny);
      all_plain = all_plain && k.plain;
      kps.push_back(std::move(k));
    } catch (...) {
      pending = std::current_exception();
      break;
    }
  }
  if (kps.empty()) {
    if (pending) std::rethrow_exception(pending);
    return;
  }
  std::vector<py::object> crops;
  for (auto crop : self.attr("crop_xy_list")) crops.push_back(py::reinterpret_borrow<py::object>(crop));
  std::vector<geometry::Box> boxes(crops.size());
  std::vector<std::pair<PlainNumber, PlainNumber>> origins(crops.size());
  for (std::size_t i = 0; all_plain && i < crops.size(); ++i) all_plain = plain_box(crops[i], boxes[i], origins[i]);
  if (!all_plain) return gen_crop_kp_dict_interpreted(mapping, kps, crops, pending);

  NativeBuild build(kps, mapping);
  build.assign(crops, boxes, origins);
  if (pending) {
    build.publish();
    std::rethrow_exception(pending);
  }
  try {
    build.reduce();
    build.order();
  } catch (...) {
    build.publish();
    throw;
  }
  build.publish();
}

}  // namespace korvane::pointscan
