// What the detector loader needs from an ONNX file that OpenCV's reader does not give: the model's
// metadata entries (a YOLOv5 export writes its class names and stride there) and the shape of the
// graph's first input. Read by walking the file's protobuf fields and skipping everything else, so
// the weights are never loaded into memory; every length is checked against the bytes that enclose
// it, and malformed or oversized input is refused with std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvane::pointscan::onnx {

// Protobuf messages are limited to 2 GiB; a larger file is no ONNX model.
inline constexpr std::uint64_t kMaxFileBytes = (std::uint64_t{1} << 31) - 1;
// Bounds on the small messages that are read whole (one metadata entry, one graph input).
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 24;
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kMaxDims = 64;

struct Info {
  // metadata_props as (key, value), in file order; a key may repeat.
  std::vector<std::pair<std::string, std::string>> metadata;
  bool has_graph = false;
  bool has_input = false;
  std::string input_name;
  // The first input's dimensions; -1 where a dimension is symbolic or unset. Empty when the input
  // carries no shape.
  std::vector<std::int64_t> input_dims;
  bool input_shape_known = false;
};

// Reads `path`. Throws std::invalid_argument for a file that is not a well-formed ONNX model (as far
// as these fields go) and std::runtime_error when it cannot be read.
Info read_info(const std::string &path);

// The same walk over bytes in memory (the native tests feed it hand-made messages).
Info parse_info(const std::uint8_t *data, std::size_t size);

// The last value of `key` in the metadata, if any.
const std::string *metadata_value(const Info &info, const std::string &key);

}  // namespace korvane::pointscan::onnx
