/*
 * Turns embedding batches into a mean and an inverse covariance for each position.
 * FeatureSink::add() keeps batches as tensors until the next one would pass a byte limit, then
 * moves them into one accumulator. fit() reads whichever of the two holds the data, so the batches
 * must be added first. It computes on a worker thread while the calling thread reports progress
 * and watches for signals. fit_statistics() allocates the arrays it fills, and gaussian_stats()
 * runs the whole path over slices of one tensor.
 */
#include "anomfit/stats.hpp"

#include "anomfit/api.hpp"

#include "native/memory.hpp"
#include "native/sizes.hpp"
#include "common/pyimports.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvane::anomfit {

using namespace pybind11::literals;

namespace {

// A contiguous N x C x H x W batch seen as N x C x P. Its samples fit std::ptrdiff_t bytes (add()
// checked them), so its strides do too.
FeatureBlock block_of(const HostTensor &t, std::size_t channels, std::size_t positions) {
  // The strides follow from the shape alone, which is why add() makes each batch contiguous first.
  // With 2 channels and 6 positions they are 12, 6 and 1.
  return {t.data,
          to_size(t.sizes[0], "embedding batch"),
          channels,
          positions,
          static_cast<std::ptrdiff_t>(channels * positions),
          static_cast<std::ptrdiff_t>(positions),
          1};
}

}  // namespace

void FeatureSink::add(const py::object &embedding) {
  auto view = host_f32(embedding, 4);
  if (!view) throw std::invalid_argument("embedding is not a non-empty host float32 tensor of 4 dimensions");
  const auto &sizes = view->sizes;
  // A first batch that throws before images_ is raised leaves all three tests true, so the next
  // call fixes the shape afresh.
  if (held_.empty() && !acc_ && images_ == 0) {
    // The first batch fixes C and P, and with them the outputs: sizes that cannot be had are
    // refused now, before any feature is kept (train would otherwise extract every batch first).
    channels_ = to_size(sizes[1], "embedding channels");
    height_ = sizes[2];
    width_ = sizes[3];
    positions_ = checked_product({to_size(height_, "embedding height"), to_size(width_, "embedding width")},
                                 "embedding positions");
    // With 2 channels and 3 positions: 3 * 2 * 2 * 4 = 48 bytes of inverses and 24 of means, 72 in
    // all.
    const std::size_t inverses = buffer_bytes({positions_, channels_, channels_}, sizeof(float), "inverse covariances");
    const std::size_t means = buffer_bytes({positions_, channels_}, sizeof(float), "means");
    output_bytes_ = checked_sum(inverses, means, "the statistics");
    require_memory(output_bytes_, "the statistics");
    accumulator_bytes_ = GaussianAccumulator::bytes_for(channels_, positions_);
  } else if (sizes[1] != static_cast<std::int64_t>(channels_) || sizes[2] != height_ || sizes[3] != width_) {
    throw std::invalid_argument("embedding batches differ in channels or size");
  }
  const std::size_t images = to_size(sizes[0], "embedding batch");
  const std::size_t bytes = buffer_bytes({images, channels_, positions_}, sizeof(float), "an embedding batch");
  HostTensor t = contiguous(*view, "a contiguous copy of an embedding batch");
  images_ = checked_sum(images_, images, "embedding images");
  const std::size_t limit = hold_limit_.value_or(accumulator_bytes_);
  // Subtracting avoids the overflow that held_bytes_ + bytes could hit. With a limit of 100 and 60
  // held, a batch of 40 is still kept and one of 50 switches to the accumulators.
  if (!acc_ && bytes > limit - held_bytes_) {  // held_bytes_ never exceeds the limit
    require_memory(checked_sum(output_bytes_, accumulator_bytes_, "the statistics"),
                   "the statistics with their running accumulators");
    acc_.emplace(channels_, positions_);
    // Earlier batches go in before the current one, which the next branch adds; acc_ stays set, so
    // nothing is held again.
    fold_held();
  }
  if (acc_) {
    FeatureBlock block = block_of(t, channels_, positions_);
    py::gil_scoped_release nogil;
    acc_->add(std::span<const FeatureBlock>(&block, 1));
  } else {
    held_.push_back(std::move(t));
    held_bytes_ += bytes;
  }
}

std::vector<FeatureBlock> FeatureSink::held_blocks() const {
  std::vector<FeatureBlock> blocks;
  // The blocks borrow the tensors' memory and are valid only while held_ keeps those tensors.
  for (const auto &t : held_) blocks.push_back(block_of(t, channels_, positions_));
  return blocks;
}

void FeatureSink::fold_held() {
  if (held_.empty()) return;
  const std::vector<FeatureBlock> blocks = held_blocks();
  {
    py::gil_scoped_release nogil;
    acc_->add(blocks);
  }
  // Dropping the tensors releases Python references, so this waits until the GIL is held again.
  held_.clear();
  held_bytes_ = 0;
}

void FeatureSink::fit(float *mean, float *cov_inv, const py::object &bar) {
  // Empty once the accumulators have taken over. Declared before the worker, which reads it by
  // reference, so it outlives that thread.
  const std::vector<FeatureBlock> blocks = held_blocks();
  Progress progress;
  std::atomic<bool> finished{false};
  std::exception_ptr error;
  std::jthread worker([&] {
    try {
      if (acc_)
        acc_->finalize(kRegularisation, mean, cov_inv, &progress);
      else
        fit_gaussian(blocks, kRegularisation, mean, cov_inv, &progress);
    } catch (...) {
      // An exception leaving the thread function would end the process, so it is carried to the
      // calling thread, which reads it only after the join.
      error = std::current_exception();
    }
    finished.store(true);
  });
  // Stops the worker when the loop below leaves by an exception (a signal, a failing bar).
  struct Stop {
    Progress &progress;
    std::jthread &worker;
    // stop is declared after the worker and so is destroyed first, setting cancel before the join.
    // After a normal finish the worker is already joined and the flag has no effect.
    ~Stop() {
      progress.cancel.store(true);
      if (worker.joinable()) {
        py::gil_scoped_release nogil;
        worker.join();
      }
    }
  } stop{progress, worker};
  std::size_t shown = 0;
  for (bool last = false; !last;) {
    {
      py::gil_scoped_release nogil;
      // Waits about 100 ms at most, in short naps, so a finished worker is noticed early.
      for (int i = 0; i < 10 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before the progress count, so the last pass still reports positions completed just
    // before the end.
    last = finished.load();
    const std::size_t done = progress.done.load();
    if (done > shown && !bar.is_none()) {
      // The bar takes increments: with 3 shown and 7 done it gets 4.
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

py::list fit_statistics(FeatureSink &sink, const py::object &bar) {
  const std::size_t c = sink.channels(), p = sink.positions();  // sizes the sink has checked
  auto &numpy = np();
  py::object f32 = numpy.attr("float32");
  // The arrays start uninitialised; fit() has to fill them before they are returned.
  py::array mean = numpy.attr("empty")(py::make_tuple(p, c), "dtype"_a = f32);
  py::array cov_inv = numpy.attr("empty")(py::make_tuple(p, c, c), "dtype"_a = f32);
  sink.fit(static_cast<float *>(mean.mutable_data()), static_cast<float *>(cov_inv.mutable_data()), bar);
  py::list out;
  out.append(mean);
  out.append(cov_inv);
  return out;
}

py::list gaussian_stats(const py::object &embedding, const py::object &batch_size, const py::object &hold_limit) {
  std::optional<std::size_t> limit;
  if (!hold_limit.is_none()) limit = hold_limit.cast<std::size_t>();
  FeatureSink sink(limit);
  const auto n = py::len(embedding);
  const auto step = batch_size.is_none() ? n : batch_size.cast<std::size_t>();
  if (step == 0) throw py::value_error("batch_size must be positive");
  // Ten images with a step of 4 give slices 0-4, 4-8 and 8-10.
  for (std::size_t i = 0; i < n; i += step)
    sink.add(embedding[py::slice(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(std::min(n, i + step)), 1)]);
  if (sink.images() < 2) throw py::value_error("at least 2 images are needed for a covariance");
  return fit_statistics(sink, py::none());
}

}  // namespace korvane::anomfit
