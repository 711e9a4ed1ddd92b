// Detection results and crop records: reading the detector's records, assigning keypoints to crops,
// reducing and ordering their corners.
#include "common/arrays.hpp"
#include "pointscan/kernels/geometry.hpp"
#include "pointscan/glue.hpp"

#include <optional>
#include <string_view>

namespace korvane::pointscan {

using namespace pybind11::literals;

namespace {

struct DefaultDictTag {};
struct ClusterTag {};

py::object new_crop_mapping() {
  return cached_attr<DefaultDictTag>("collections", "defaultdict")(builtins().attr("dict"));
}

// Doubles above this lose integers, and the interpreter's int arithmetic would differ from ours.
constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

py::object item_at(const py::handle &obj, py::ssize_t index) {
  PyObject *r = PyObject_GetItem(obj.ptr(), py::int_(index).ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object py_sub(const py::handle &a, const py::handle &b) {
  PyObject *r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The class name of a label: the text before its first space.
bool class_name_is(const py::handle &label, std::string_view want) {
  if (PyUnicode_CheckExact(label.ptr())) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(label.ptr(), &size);
    if (text != nullptr) {
      std::string_view s(text, static_cast<std::size_t>(size));
      return s.substr(0, s.find(' ')) == want;
    }
    PyErr_Clear();  // a lone surrogate has no UTF-8 form; str.split still works on it
  }
  py::object name = label.attr("split")(" ")[py::int_(0)];
  return name.equal(py::str(want.data(), want.size()));
}

}  // namespace

bool plain_number(PyObject *obj, PlainNumber &out) {
  if (PyFloat_CheckExact(obj)) {
    out = {PyFloat_AS_DOUBLE(obj), 0, false};
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || v > kExactIntLimit || v < -kExactIntLimit) return false;
    out = {static_cast<double>(v), static_cast<std::int64_t>(v), true};
    return true;
  }
  return false;
}

std::vector<py::object> unpack_exact(const py::handle &obj, std::size_t n) {
  if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
    // The common case, without an iterator; the messages are the interpreter's.
    const bool is_list = PyList_CheckExact(obj.ptr());
    const auto size = static_cast<std::size_t>(is_list ? PyList_GET_SIZE(obj.ptr()) : PyTuple_GET_SIZE(obj.ptr()));
    if (size > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (size < n)
      throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                            std::to_string(size) + ")");
    std::vector<py::object> items(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = static_cast<Py_ssize_t>(i);
      items[i] = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(obj.ptr(), at) : PyTuple_GET_ITEM(obj.ptr(), at));
    }
    return items;
  }
  PyObject *it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw py::type_error("cannot unpack non-iterable " +
                           std::string(py::str(py::type::handle_of(obj).attr("__name__"))) + " object");
    }
    throw py::error_already_set();
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n);
  while (items.size() <= n) {
    PyObject *item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  return items;
}

bool py_less(const py::handle &a, const py::handle &b) {
  PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT);
  if (r == nullptr) throw py::error_already_set();
  auto res = py::reinterpret_steal<py::object>(r);
  const int truth = PyObject_IsTrue(res.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// ---------------------------------------------------------------------------------------------
// rotate_kps

namespace {

// The interpreter's way, for any kind of point set: NumPy's mean, then the slot tests with the
// objects' own comparisons.
py::object rotate_kps_generic(const py::object &kp1) {
  py::object mean = np().attr("mean")(kp1, "axis"_a = 0);
  auto c = unpack_exact(mean, 2);
  std::array<py::object, 4> slots;
  for (auto point : kp1) {
    auto xy = unpack_exact(point, 2);
    const bool top = py_less(xy[1], c[1]);
    const bool left = py_less(xy[0], c[0]);
    const int s = top ? (left ? 0 : 1) : (left ? 3 : 2);
    slots[static_cast<std::size_t>(s)] = py::reinterpret_borrow<py::object>(point);
  }
  py::list rows;
  for (auto &s : slots) {
    if (!s) return py::none();
    rows.append(s);
  }
  return np().attr("asarray")(rows);
}

template <typename T>
std::optional<std::array<std::size_t, 4>> order_array(const py::array &a) {
  auto c = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(a, "dtype"_a = py::dtype::of<T>()).release());
  return geometry::order_corners(static_cast<const T *>(c.data()), static_cast<std::size_t>(c.shape(0)), 2);
}

}  // namespace

py::object rotate_kps(const py::object &kp1) {
  const bool is_array = py::isinstance<py::array>(kp1);
  if (!is_array && !PyList_Check(kp1.ptr()) && !PyTuple_Check(kp1.ptr())) return rotate_kps_generic(kp1);
  py::array a;
  if (is_array) {
    a = py::reinterpret_borrow<py::array>(kp1);
  } else {
    try {
      a = py::reinterpret_steal<py::array>(np().attr("asarray")(kp1).release());
    } catch (py::error_already_set &) {
      return rotate_kps_generic(kp1);  // ragged and the like: NumPy's mean raises as it should
    }
  }
  if (a.ndim() != 2 || a.shape(1) != 2 || a.shape(0) == 0) return rotate_kps_generic(kp1);
  const py::dtype dt = a.dtype();
  std::optional<std::array<std::size_t, 4>> order;
  if (dt.kind() == 'f' && dt.itemsize() == 4)
    order = order_array<float>(a);  // NumPy keeps float32 for the mean and its comparisons
  else if ((dt.kind() == 'f' && dt.itemsize() == 8) || dt.kind() == 'i' || dt.kind() == 'u')
    order = order_array<double>(a);
  else
    return rotate_kps_generic(kp1);
  if (!order) return py::none();
  py::list rows;
  if (is_array) {
    for (auto i : *order) rows.append(py::int_(i));
    return kp1[rows];
  }
  for (auto i : *order) rows.append(kp1[py::int_(i)]);
  return np().attr("asarray")(rows);
}

// ---------------------------------------------------------------------------------------------
// load_obj_det_result

namespace {

// (a + b) / 2 of two truncated box edges, as the interpreter's true division gives it.
py::object centre_of(const py::object &a, const py::object &b) {
  PlainNumber na, nb;
  if (plain_number(a.ptr(), na) && plain_number(b.ptr(), nb) && na.is_int && nb.is_int)
    return py::float_(static_cast<double>(na.i + nb.i) / 2);  // the sum is exact in a double
  PyObject *sum = PyNumber_Add(a.ptr(), b.ptr());
  if (sum == nullptr) throw py::error_already_set();
  auto s = py::reinterpret_steal<py::object>(sum);
  PyObject *r = PyNumber_TrueDivide(s.ptr(), py::int_(2).ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

namespace {

// Keys and method names read for every detection record, made once.
struct RecordNames {
  py::str label{"label"}, cls{"cls"}, box{"box"}, item{"item"};
};

const RecordNames &record_names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<RecordNames> slot;
  return slot.call_once_and_store_result([] { return RecordNames{}; }).get_stored();
}

py::object getitem(const py::handle &obj, const py::str &key) {
  PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object item_of(const py::handle &obj, const py::str &item) {
  PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), item.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

void load_obj_det_result(const py::object &self, const py::object &img) {
  py::object detections;
  {
    // Gradient tracking is off for the detector and back on when it returns or raises.
    py::object no_grad = torch().attr("no_grad")();
    no_grad.attr("__enter__")();
    try {
      py::object results = self.attr("model")(img);
      detections = results.attr("crop")("save"_a = false);
    } catch (...) {
      no_grad.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    no_grad.attr("__exit__")(py::none(), py::none(), py::none());
  }
  const RecordNames &names = record_names();
  py::list crops, keypoints;
  self.attr("crop_xy_list") = crops;
  self.attr("keypoint_list") = keypoints;
  std::vector<py::object> edges;
  for (auto det : detections) {
    py::object label = getitem(det, names.label);
    const bool is_kp = class_name_is(label, "KP");
    py::object cls = item_of(getitem(det, names.cls), names.item);
    // [int(v.item()) for v in box], then unpacked into four edges
    edges.clear();
    for (auto v : getitem(det, names.box)) {
      PyObject *t = PyNumber_Long(item_of(v, names.item).ptr());
      if (t == nullptr) throw py::error_already_set();
      edges.push_back(py::reinterpret_steal<py::object>(t));
    }
    if (edges.size() > 4) throw py::value_error("too many values to unpack (expected 4)");
    if (edges.size() < 4)
      throw py::value_error("not enough values to unpack (expected 4, got " + std::to_string(edges.size()) + ")");
    // edges: xmin, ymin, xmax, ymax
    if (is_kp) {
      py::list entry(3);
      entry[0] = cls;
      entry[1] = centre_of(edges[0], edges[2]);
      entry[2] = centre_of(edges[1], edges[3]);
      keypoints.append(entry);
    } else if (class_name_is(label, "RFID")) {
      py::list box(4);
      box[0] = edges[0];
      box[1] = edges[2];
      box[2] = edges[1];
      box[3] = edges[3];
      crops.append(box);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// gen_crop_kp_dict

namespace {

constexpr const char *kCrop = "crop";
constexpr const char *kKps = "kps";
constexpr const char *kKpsOrig = "kps_orig";
constexpr const char *kIsAnomaly = "is_anomaly";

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
py::object new_kmeans() { return cached_import<ClusterTag>("sklearn.cluster").attr("KMeans")("n_clusters"_a = 4); }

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
              const std::vector<std::pair<PlainNumber, PlainNumber>> &origins, std::size_t n_keypoints) {
    std::vector<geometry::Point> pts(n_keypoints);
    for (std::size_t k = 0; k < n_keypoints; ++k) pts[k] = {kps_[k].nx.d, kps_[k].ny.d};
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
          py::object xmin = item_at(r.crop, 0), ymin = item_at(r.crop, 2);
          for (auto c : r.kps_orig) {
            auto xy = unpack_exact(c, 2);
            kps.append(pair(py_sub(xy[0], xmin), py_sub(xy[1], ymin)));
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

// The interpreter's way, for crop boxes or keypoints that are not plain numbers; it fills the
// mapping as it goes, so a failure leaves the state it reached.
void generic_build(py::object &mapping, const std::vector<Keypoint> &kps, std::size_t n_keypoints,
                   const std::vector<py::object> &crops, const std::exception_ptr &pending) {
  for (std::size_t k = 0; k < n_keypoints; ++k) {
    const py::object &x = kps[k].x, &y = kps[k].y;
    for (std::size_t cid = 0; cid < crops.size(); ++cid) {
      const py::object &crop = crops[cid];
      // crop[0] < x < crop[1] and crop[2] < y < crop[3], each bound read only when needed
      if (!py_less(item_at(crop, 0), x) || !py_less(x, item_at(crop, 1))) continue;
      if (!py_less(item_at(crop, 2), y) || !py_less(y, item_at(crop, 3))) continue;
      py::int_ key(cid);
      if (!mapping.contains(key)) {
        py::object rec = mapping[key];
        rec[kCrop] = crop;
        rec[kKps] = py::list();
        rec[kKpsOrig] = py::list();
      }
      py::object rec = mapping[key];
      rec[kKps].attr("append")(pair(py_sub(x, item_at(crop, 0)), py_sub(y, item_at(crop, 2))));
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
          rec[kKps].attr("append")(pair(py_sub(xy[0], item_at(crop, 0)), py_sub(xy[1], item_at(crop, 2))));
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
  if (!all_plain) return generic_build(mapping, kps, kps.size(), crops, pending);

  NativeBuild build(kps, mapping);
  build.assign(crops, boxes, origins, kps.size());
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
