// train: PaDiM statistics of the "rfid" training images, written to the statistics file.
#include "anomfit/api.hpp"
#include "anomfit/imports.hpp"
#include "anomfit/stats.hpp"
#include "common/errors.hpp"
#include "common/pyops.hpp"

#include <pybind11/numpy.h>

#include <optional>

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

py::object build_parser(const py::object &data_path, const py::object &save_path, const py::object &batch_size,
                        const py::object &resize, const py::object &arch) {
  py::object parser = argparse().attr("ArgumentParser")("prog"_a = "PaDiM Parameters");
  py::object add = parser.attr("add_argument");
  py::object str = builtins().attr("str"), integer = builtins().attr("int");
  add("-d", "--data_path", "type"_a = str, "default"_a = data_path, "help"_a = "mvtec data location");
  add("-s", "--save_path", "type"_a = str, "default"_a = save_path, "help"_a = "inference model & data location");
  add("-a", "--arch", "type"_a = str, "default"_a = arch, "choices"_a = py::make_tuple("b0", "b1", "b4", "b7"));
  add("-b", "--batch_size", "type"_a = integer, "default"_a = batch_size);
  add("--training", "default"_a = true);
  add("--seed", "type"_a = integer, "default"_a = 1024);
  add("--resize", "type"_a = integer, "default"_a = resize);
  add("--model_print", "action"_a = "store_true");
  add("--img_print", "action"_a = "store_true");
  return parser;
}

// Images per backbone call within a batch.
constexpr int kBackboneSlice = 32;

struct Variant {
  const char *arch;
  int blocks[3];
  int filters;
};
constexpr Variant kVariants[] = {
    {"b0", {3, 5, 11}, 176}, {"b1", {5, 8, 16}, 176}, {"b4", {3, 7, 17}, 248}, {"b7", {11, 18, 38}, 352}};

// Writes the pickle next to its final place and renames it there, so that a failed write never
// leaves a partial statistics file behind.
void write_statistics(const py::object &path, const py::list &payload) {
  auto &osm = os();
  py::object tmp = py::str("{}.{}.tmp").format(path, osm.attr("getpid")());
  try {
    py::object file = builtins().attr("open")(tmp, "wb");
    // A failing write is the error raised, not a close() failing after it.
    pyop::with(closing()(file), [&] {
      pickle().attr("dump")(payload, file, "protocol"_a = pickle().attr("HIGHEST_PROTOCOL"));
      // On disk before the rename, so a power cut cannot leave an empty file under the final name.
      file.attr("flush")();
      osm.attr("fsync")(file.attr("fileno")());
    });
    osm.attr("replace")(tmp, path);
  } catch (...) {
    try {
      if (py::bool_(osm.attr("path").attr("exists")(tmp))) osm.attr("remove")(tmp);
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable(__func__);
    }
    throw;
  }
}

}  // namespace

void train(const py::object &data_path, const py::object &save_path, const py::object &batch_size,
           const py::object &resize, const py::object &arch_arg) {
  auto &t = torch();
  auto &osm = os();
  py::object print = builtins().attr("print");
  py::object join = osm.attr("path").attr("join");

  py::list argv = sys().attr("argv");
  py::object args = build_parser(data_path, save_path, batch_size, resize, arch_arg)
                        .attr("parse_args")(argv[py::slice(1, static_cast<py::ssize_t>(py::len(argv)), 1)]);
  py::object arch = args.attr("arch");

  py::str device = py::bool_(t.attr("cuda").attr("is_available")()) ? "cuda:0" : "cpu";
  py::object model_name = py::str("efficientnet-{}").format(arch);
  py::object model = BackboneClass::get().attr("from_pretrained")(model_name);

  py::object folder = join(args.attr("save_path"), py::str("model_pkl_%s").attr("__mod__")(model_name));
  osm.attr("makedirs")(folder, "exist_ok"_a = true);

  std::optional<py::object> block_num;
  py::object filters = py::none();  // an unknown variant has neither
  for (const auto &v : kVariants) {
    if (arch.equal(py::str(v.arch))) {
      block_num = t.attr("tensor")(py::make_tuple(v.blocks[0], v.blocks[1], v.blocks[2]));
      filters = py::int_(v.filters);
      break;
    }
  }
  create_seed(filters, py::int_(0), py::bool_(true));
  model.attr("to")(device);
  print("training: ", args.attr("training"));

  const char *class_name = "rfid";
  py::object dataset = DatasetClass::get()(args.attr("data_path"), "class_name"_a = class_name, "is_train"_a = true,
                                       "resize"_a = args.attr("resize"));
  py::object loader = data_loader()(dataset, "batch_size"_a = args.attr("batch_size"), "pin_memory"_a = true);

  // Fewer than two images give no covariance: say so before the old statistics file is deleted.
  const std::size_t count = py::len(dataset);
  if (count < 2)
    throw py::value_error("training needs at least 2 images of class '" + std::string(class_name) + "', found " +
                          std::to_string(count) + " under " +
                          py::str(join(args.attr("data_path"), class_name, "train")).cast<std::string>());

  py::object path = join(folder, py::str("train_%s.pkl").attr("__mod__")(class_name));
  if (py::bool_(osm.attr("path").attr("exists")(path))) osm.attr("remove")(path);
  model.attr("eval")();

  FeatureSink sink;
  py::object bar = tqdm().attr("tqdm")(loader, py::str("feature extraction | train | %s |").attr("__mod__")(class_name));
  for (auto batch : bar) {
    py::object x = batch[py::int_(0)];
    if (!block_num)  // an arch outside the variant table
      raise_error(PyExc_UnboundLocalError,
                  "cannot access local variable 'block_num' where it is not associated with a value");
    // The backbone runs over the batch a slice at a time: in evaluation mode every image's features
    // are its own, and the activations then take a bounded amount of memory whatever the batch size.
    for (auto slice : x.attr("split")(kBackboneSlice)) {
      py::list layers;
      pyop::with(t.attr("no_grad")(), [&] {
        py::object features =
            model.attr("extract_features")(slice.attr("to")(device), block_num->attr("to")(device));
        for (auto f : features) {
          if (py::len(layers) == 3) break;
          layers.append(f.attr("cpu")().attr("detach")());
        }
      });
      if (py::len(layers) < 3) t.attr("cat")(py::list(), 0);  // a level with no tensor: torch's own error
      sink.add(embedding_concat(embedding_concat(layers[0], layers[1]), layers[2]));
    }
  }

  print(py::str("embedding vector's size: {}, {}, {}, {}")
            .format(sink.images(), sink.channels(), sink.height(), sink.width()));

  py::object positions_bar = tqdm().attr("trange")(sink.positions(), "desc"_a = "cal cov inv");
  py::list payload = fit_statistics(sink, positions_bar);
  positions_bar.attr("close")();
  write_statistics(path, payload);
}

}  // namespace korvane::anomfit
