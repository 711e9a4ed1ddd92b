// MVTecDataset: lists an MVTec-AD style class folder and serves normalised samples.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"
#include "common/errors.hpp"
#include "common/pyops.hpp"

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

// Copies into a new list before sorting, so the caller's object keeps its order.
py::list sorted_list(const py::object &items) {
  py::list out = py::list(items);
  out.attr("sort")();  // code-point order, as Python sorts str
  return out;
}

// Opens an image file, hands it to `use`, and closes the file whatever happens. When `use` fails,
// that error is the one raised; a failing close() then goes to sys.unraisablehook.
template <typename Use>
py::object with_image(const py::object &path, Use &&use) {
  // out is declared outside the callback so that the result outlives the with block. PIL opens
  // files lazily, so use must finish reading the pixels before it returns; both callers do, by
  // converting or resizing the image.
  py::object img = pil_image().attr("open")(path), out;
  pyop::with(closing()(img), [&] { out = use(img); });
  return out;
}

}  // namespace

// Stores the arguments, lists the samples, then builds the two transforms that dataset_getitem
// applies.
void dataset_init(const py::object &self, const py::object &dataset_path, const py::object &class_name,
                  const py::object &is_train, const py::object &resize, const py::object &cropsize) {
  py::setattr(self, "dataset_path", dataset_path);
  py::setattr(self, "class_name", class_name);
  py::setattr(self, "is_train", is_train);
  py::setattr(self, "resize", resize);
  py::setattr(self, "cropsize", cropsize);
  // Must follow the assignments above, since the listing reads dataset_path, class_name and
  // is_train back from self. Going through the attribute lets a Python subclass override the
  // listing.
  py::tuple lists = self.attr("load_dataset_folder")();
  py::setattr(self, "x", lists[0]);
  py::setattr(self, "y", lists[1]);
  py::setattr(self, "mask", lists[2]);

  auto &t = transforms();
  py::object &image = pil_image();
  // A pair fixes both sides, so a 900 x 600 image becomes 256 x 256 at the default; a single int
  // would only set the shorter side and keep the aspect ratio.
  py::tuple side = py::make_tuple(resize, resize);
  py::list x_steps;
  x_steps.append(t.attr("Resize")(side, image.attr("LANCZOS")));
  x_steps.append(t.attr("ToTensor")());
  // Normalize works on tensors, so it comes after ToTensor, which scales bytes to 0..1: a red
  // value of 255 becomes 1.0, then (1.0 - 0.485) / 0.229, about 2.25.
  x_steps.append(t.attr("Normalize")("mean"_a = py::make_tuple(0.485, 0.456, 0.406),
                                     "std"_a = py::make_tuple(0.229, 0.224, 0.225)));
  py::setattr(self, "transform_x", t.attr("Compose")(x_steps));
  py::list mask_steps;
  // Nearest-neighbour keeps mask values as they are; an interpolating filter would invent grey
  // levels along the defect's edge.
  mask_steps.append(t.attr("Resize")(side, image.attr("NEAREST")));
  mask_steps.append(t.attr("ToTensor")());
  py::setattr(self, "transform_mask", t.attr("Compose")(mask_steps));
}

// Walks the phase folder one type at a time and grows x, y and mask in step, so that one index
// addresses the same sample in all three.
py::tuple load_dataset_folder(const py::object &self) {
  auto &osm = os();
  py::object path = osm.attr("path");
  py::object join = path.attr("join"), isdir = path.attr("isdir");
  const bool train = py::bool_(self.attr("is_train"));
  py::str phase = train ? "train" : "test";
  py::object root = self.attr("dataset_path"), cls = self.attr("class_name");
  py::object img_dir = join(root, cls, phase);
  py::object gt_dir = join(root, cls, "ground_truth");

  py::list x, y, mask;
  py::str good("good"), png(".png"), suffix("_mask.png");
  // listdir promises no order, so types and then files are sorted to give each sample a stable
  // index.
  for (auto type : sorted_list(osm.attr("listdir")(img_dir))) {
    py::object type_dir = join(img_dir, type);
    if (!py::bool_(isdir(type_dir))) continue;
    py::list names;
    for (auto name : osm.attr("listdir")(type_dir))
      if (py::bool_(name.attr("endswith")(png))) names.append(join(type_dir, name));
    py::list paths = sorted_list(names);
    for (auto p : paths) x.append(p);
    // Images under good get label 0 and None for a mask; other folders get label 1.
    if (py::reinterpret_borrow<py::object>(type).equal(good)) {
      for (std::size_t i = 0; i < py::len(paths); ++i) {
        y.append(0);
        mask.append(py::none());
      }
      continue;
    }
    py::object gt_type_dir = join(gt_dir, type);
    for (auto p : paths) {
      y.append(1);
      // For type crack, 000.png gives the stem 000 and the mask path
      // ground_truth/crack/000_mask.png. The path is only composed here; a missing mask shows up
      // when the sample is read.
      py::object stem = py::tuple(path.attr("splitext")(path.attr("basename")(p)))[0];
      mask.append(join(gt_type_dir, stem + suffix));
    }
  }
  check_assert([&] { return py::len(x) == py::len(y); }, "number of x and y should be same");
  return py::make_tuple(py::list(x), py::list(y), py::list(mask));
}

// idx goes straight to the stored lists, so negative indices count from the end and one past the
// end raises IndexError.
py::tuple dataset_getitem(const py::object &self, const py::object &idx) {
  py::object x = self.attr("x")[idx], y = self.attr("y")[idx], mask = self.attr("mask")[idx];
  py::object transform_x = self.attr("transform_x");
  py::object image = with_image(x, [&](const py::object &img) { return transform_x(img.attr("convert")("RGB")); });
  py::object mask_tensor;
  // The label decides, not the mask entry: with label 0 the mask path is never opened.
  if (y.equal(py::int_(0))) {
    // Sized like the defective samples' masks, so good and defective samples batch together.
    py::object side = self.attr("resize");
    mask_tensor = torch().attr("zeros")(py::make_tuple(1, side, side));
  } else {
    py::object transform_mask = self.attr("transform_mask");
    mask_tensor = with_image(mask, [&](const py::object &img) { return transform_mask(img); });
  }
  return py::make_tuple(image, y, mask_tensor);
}

py::int_ dataset_len(const py::object &self) { return py::int_(py::len(self.attr("x"))); }

}  // namespace korvane::anomfit
