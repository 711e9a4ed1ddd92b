// train: PaDiM statistics of the "rfid" training images, written to the statistics file.
#include "anomfit/glue.hpp"
#include "anomfit/imports.hpp"
#include "anomfit/kernels/gaussian_stats.hpp"
#include "anomfit/tensors.hpp"
#include "common/errors.hpp"

#include <pybind11/numpy.h>

#include <chrono>
#include <optional>
#include <thread>

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

constexpr double kRegularisation = 0.01;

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

struct Variant {
  const char *arch;
  int blocks[3];
  int filters;
};
constexpr Variant kVariants[] = {
    {"b0", {3, 5, 11}, 176}, {"b1", {5, 8, 16}, 176}, {"b4", {3, 7, 17}, 248}, {"b7", {11, 18, 38}, 352}};

// Enters a Python context manager for a C++ scope.
class Context {
 public:
  explicit Context(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  ~Context() {
    try {
      manager_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable(__func__);
    }
  }

 private:
  py::object manager_;
};

FeatureBlock block_of(const HostTensor &t) {
  // N x C x H x W contiguous, seen as N x C x P.
  const auto n = static_cast<std::size_t>(t.sizes[0]), c = static_cast<std::size_t>(t.sizes[1]);
  const auto p = static_cast<std::size_t>(t.sizes[2] * t.sizes[3]);
  return {t.data, n, c, p, static_cast<std::ptrdiff_t>(c * p), static_cast<std::ptrdiff_t>(p), 1};
}

// Where the features go while batches arrive. Batches are held as they come until holding them
// would take more memory than running accumulators do; from then on every batch is folded into the
// accumulators and dropped, so memory stays bounded whatever the number of training images.
class FeatureSink {
 public:
  void add(const py::object &embedding) {
    auto view = host_f32(embedding, 4);
    if (!view) throw std::runtime_error("embedding is not a host float32 tensor");
    HostTensor t = contiguous(*view);
    if (held_.empty() && !acc_) {
      channels_ = static_cast<std::size_t>(t.sizes[1]);
      height_ = t.sizes[2];
      width_ = t.sizes[3];
    }
    const std::size_t images = static_cast<std::size_t>(t.sizes[0]);
    images_ += images;
    const std::size_t bytes = images * channels_ * positions() * sizeof(float);
    if (!acc_ && held_bytes_ + bytes > GaussianAccumulator::bytes_for(channels_, positions())) {
      acc_.emplace(channels_, positions());
      fold_held();
    }
    if (acc_) {
      FeatureBlock block = block_of(t);
      py::gil_scoped_release nogil;
      acc_->add(std::span<const FeatureBlock>(&block, 1), usable_threads());
    } else {
      held_.push_back(std::move(t));
      held_bytes_ += bytes;
    }
  }

  std::size_t images() const { return images_; }
  std::size_t channels() const { return channels_; }
  std::int64_t height() const { return height_; }
  std::int64_t width() const { return width_; }
  std::size_t positions() const { return static_cast<std::size_t>(height_ * width_); }

  // Fills mean (P x C) and cov_inv (P x C x C), showing progress on `bar`.
  void fit(float *mean, float *cov_inv, const py::object &bar) {
    std::vector<FeatureBlock> blocks;
    for (const auto &t : held_) blocks.push_back(block_of(t));
    Progress progress;
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    const unsigned threads = usable_threads();
    std::jthread worker([&] {
      try {
        if (acc_)
          acc_->finalize(kRegularisation, mean, cov_inv, threads, &progress);
        else
          fit_gaussian(blocks, kRegularisation, mean, cov_inv, threads, &progress);
      } catch (...) {
        error = std::current_exception();
      }
      finished.store(true);
    });
    // Stops the worker if the loop below leaves by an exception (a signal, a failing bar).
    struct Stop {
      Progress &progress;
      std::jthread &worker;
      ~Stop() {
        progress.cancel.store(true);
        py::gil_scoped_release nogil;
        if (worker.joinable()) worker.join();
      }
    } stop{progress, worker};
    std::size_t shown = 0;
    for (bool last = false; !last;) {
      {
        py::gil_scoped_release nogil;
        for (int i = 0; i < 10 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      last = finished.load();
      const std::size_t done = progress.done.load();
      if (done > shown) {
        bar.attr("update")(done - shown);
        shown = done;
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    {
      py::gil_scoped_release nogil;
      worker.join();
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  void fold_held() {
    if (held_.empty()) return;
    std::vector<FeatureBlock> blocks;
    for (const auto &t : held_) blocks.push_back(block_of(t));
    {
      py::gil_scoped_release nogil;
      acc_->add(blocks, usable_threads());
    }
    held_.clear();
    held_bytes_ = 0;
  }

  std::vector<HostTensor> held_;
  std::size_t held_bytes_ = 0, images_ = 0, channels_ = 0;
  std::int64_t height_ = 0, width_ = 0;
  std::optional<GaussianAccumulator> acc_;
};

// Writes the pickle next to its final place and renames it there, so that a failed write never
// leaves a partial statistics file behind.
void write_statistics(const py::object &path, const py::list &payload) {
  auto &osm = os();
  py::object tmp = py::str("{}.{}.tmp").format(path, osm.attr("getpid")());
  try {
    py::object file = builtins().attr("open")(tmp, "wb");
    try {
      pickle().attr("dump")(payload, file, "protocol"_a = pickle().attr("HIGHEST_PROTOCOL"));
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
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
  py::object model = backbone_class().attr("from_pretrained")(model_name);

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
  py::object dataset = dataset_class()(args.attr("data_path"), "class_name"_a = class_name, "is_train"_a = true,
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
    py::list layers;
    {
      Context no_grad(t.attr("no_grad")());
      py::object features = model.attr("extract_features")(x.attr("to")(device), block_num->attr("to")(device));
      for (auto f : features) {
        if (py::len(layers) == 3) break;
        layers.append(f.attr("cpu")().attr("detach")());
      }
    }
    if (py::len(layers) < 3) t.attr("cat")(py::list(), 0);  // a level with no tensor: torch's own error
    sink.add(embedding_concat(embedding_concat(layers[0], layers[1]), layers[2]));
  }

  print(py::str("embedding vector's size: {}, {}, {}, {}")
            .format(sink.images(), sink.channels(), sink.height(), sink.width()));

  const auto c = static_cast<py::ssize_t>(sink.channels()), p = static_cast<py::ssize_t>(sink.positions());
  auto &numpy = np();
  py::array mean = numpy.attr("empty")(py::make_tuple(p, c), "dtype"_a = numpy.attr("float32"));
  py::array cov_inv = numpy.attr("empty")(py::make_tuple(p, c, c), "dtype"_a = numpy.attr("float32"));
  py::object positions_bar = tqdm().attr("trange")(p, "desc"_a = "cal cov inv");
  sink.fit(static_cast<float *>(mean.mutable_data()), static_cast<float *>(cov_inv.mutable_data()), positions_bar);
  positions_bar.attr("close")();

  py::list payload;
  payload.append(mean);
  payload.append(cov_inv);
  write_statistics(path, payload);
}

}  // namespace korvane::anomfit
