// The field numbers walked here (onnx.proto): ModelProto.graph = 7, ModelProto.metadata_props = 14;
// GraphProto.input = 11; ValueInfoProto.name = 1, .type = 2; TypeProto.tensor_type = 1;
// TypeProto.Tensor.shape = 2; TensorShapeProto.dim = 1; Dimension.dim_value = 1;
// StringStringEntryProto.key = 1, .value = 2. Everything else is skipped by its wire type.
#include "pointscan/kernels/onnx_info.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvane::pointscan::onnx {

namespace {

// The low three bits of each tag. Protobuf's group markers, 3 and 4, get no name here, so
// skip_field's default branch refuses them.
enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

[[noreturn]] void malformed(const std::string &what) {
  throw std::invalid_argument("not a well-formed ONNX model: " + what);
}

// Bytes in memory.
class MemorySource {
 public:
  // The bytes are borrowed, not copied, so the buffer must outlive the source.
  MemorySource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint8_t byte() { return data_[pos_++]; }  // the caller has checked pos() < its end
  // No check here or in read: callers first bound n by the bytes left in the enclosing message,
  // through length() or skip_field.
  void skip(std::uint64_t n) { pos_ += n; }
  void read(std::uint64_t n, std::string &out) {
    out.assign(reinterpret_cast<const char *>(data_ + pos_), static_cast<std::size_t>(n));
    pos_ += n;
  }
  std::uint64_t size() const { return size_; }

 private:
  const std::uint8_t *data_;
  std::uint64_t size_, pos_ = 0;
};

// A file read through stdio's buffer; skipped fields (the weights) are seeked over, never read.
class FileSource {
 public:
  // file_ is fully built before the checks in the body run, so a throw from them still closes the
  // file.
  explicit FileSource(const std::string &path) : file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
    if (!file_) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // Sizes up to kMaxFileBytes fit a long even where long has 32 bits.
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) fail();
    const long end = std::ftell(file_.get());
    if (end < 0) fail();
    size_ = static_cast<std::uint64_t>(end);
    if (size_ > kMaxFileBytes) malformed("the file is larger than 2 GiB");
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0) fail();
  }
  std::uint64_t pos() const { return pos_; }
  std::uint8_t byte() {
    const int c = std::fgetc(file_.get());
    if (c == EOF) fail();
    ++pos_;
    return static_cast<std::uint8_t>(c);
  }
  void skip(std::uint64_t n) {
    // The seek is absolute, from the tracked position. stdio lets a seek go past the end without
    // an error, so the caller's length check is what catches an overlong field.
    pos_ += n;
    if (std::fseek(file_.get(), static_cast<long>(pos_), SEEK_SET) != 0) fail();
  }
  void read(std::uint64_t n, std::string &out) {
    // The string is sized before any byte arrives; message_bytes caps n first, so a forged length
    // cannot ask for a huge allocation.
    out.resize(static_cast<std::size_t>(n));
    if (n != 0 && std::fread(out.data(), 1, out.size(), file_.get()) != out.size()) fail();
    pos_ += n;
  }
  std::uint64_t size() const { return size_; }

 private:
  // stdio's error flag separates a failed read, thrown as runtime_error, from a file that ends too
  // early, thrown as invalid_argument.
  [[noreturn]] void fail() const {
    if (std::ferror(file_.get()))
      throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
    malformed("the file ends inside a field");
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_;
  std::uint64_t size_ = 0, pos_ = 0;
};

// Seven bits per byte, lowest group first; a set high bit means another byte follows. The bytes AC
// 02 give 0x2c + (2 << 7) = 44 + 256 = 300.
template <typename Src>
std::uint64_t varint(Src &s, std::uint64_t end) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (s.pos() >= end) malformed("a number runs past the end of its message");
    const std::uint8_t b = s.byte();
    // The tenth byte has room for one bit only. Anything above 1 would lose bits in the shift or
    // announce an eleventh byte.
    if (shift == 63 && b > 1) malformed("a number has more than 64 bits");
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  malformed("a number has more than 64 bits");
}

struct Tag {
  std::uint32_t field, wire;
};

// The field number sits above the three wire bits: byte 0x3a is 58, so field 58 >> 3 = 7 with wire
// type 58 & 7 = 2.
template <typename Src>
Tag tag(Src &s, std::uint64_t end) {
  const std::uint64_t t = varint(s, end);
  const std::uint64_t field = t >> 3;
  // The upper limit is 2^29 - 1, protobuf's largest field number; it also makes the narrowing to
  // 32 bits below lossless.
  if (field == 0 || field > 0x1fffffff) malformed("a field number is out of range");
  return {static_cast<std::uint32_t>(field), static_cast<std::uint32_t>(t & 7)};
}

// The length of a length-delimited field, checked against the bytes left in its message.
template <typename Src>
std::uint64_t length(Src &s, std::uint64_t end) {
  const std::uint64_t n = varint(s, end);
  // Compared with the bytes left, since pos() + n could wrap around for a huge n. The subtraction
  // cannot go below zero, because varint stops at `end`.
  if (n > end - s.pos()) malformed("a field is longer than the message that holds it");
  return n;
}

template <typename Src>
void skip_field(Src &s, std::uint32_t wire, std::uint64_t end) {
  switch (wire) {
    // Decoded only to move past it; a varint's size is known only by reading it.
    case kVarint: varint(s, end); return;
    case kFixed64:
    case kFixed32: {
      const std::uint64_t n = wire == kFixed64 ? 8 : 4;
      if (n > end - s.pos()) malformed("a fixed-size field runs past the end of its message");
      s.skip(n);
      return;
    }
    case kBytes: s.skip(length(s, end)); return;
    default: malformed("wire type " + std::to_string(wire) + " does not occur in ONNX files");
  }
}

// Applied only to fields the walk wants, before their value is read, since the wire type decides
// how the following bytes are laid out.
void expect(const Tag &t, std::uint32_t wire, const char *name) {
  if (t.wire != wire) malformed(std::string(name) + " has the wrong wire type");
}

// A small message read whole, bounded.
template <typename Src>
std::string message_bytes(Src &s, std::uint64_t end, const char *name) {
  const std::uint64_t n = length(s, end);
  // Must come before the read, which allocates n bytes.
  if (n > kMaxEntryBytes) malformed(std::string(name) + " is larger than 16 MiB");
  std::string bytes;
  s.read(n, bytes);
  return bytes;
}

// The fields of a message that ends at `end`: `field(tag)` reads the ones it wants and returns
// true; every other field is skipped by its wire type.
template <typename Src, typename Field>
void walk(Src &s, std::uint64_t end, Field &&field) {
  while (s.pos() < end) {
    const Tag t = tag(s, end);
    // A callback that returns false must not have consumed any of the value, because skipping
    // starts right after the tag. One that returns true must have consumed all of it, or the next
    // tag is read from the middle of a value.
    if (!field(t)) skip_field(s, t.wire, end);
  }
}

// The same walk inside a message held in a string.
template <typename Field>
void walk(const std::string &bytes, Field &&field) {
  MemorySource s(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  walk(s, s.size(), [&](const Tag &t) { return field(t, s); });
}

// Key and value may come in either order. A repeated one overwrites the earlier, and a missing one
// stays an empty string.
void parse_entry(const std::string &bytes, Info &info) {
  if (info.metadata.size() >= kMaxEntries) malformed("more than 4096 metadata entries");
  std::string key, value;
  walk(bytes, [&](const Tag &t, MemorySource &s) {
    if (t.field != 1 && t.field != 2) return false;
    expect(t, kBytes, "a metadata entry's text");
    s.read(length(s, s.size()), t.field == 1 ? key : value);
    return true;
  });
  info.metadata.emplace_back(std::move(key), std::move(value));
}

void parse_dim(const std::string &bytes, Info &info) {
  if (info.input_dims.size() >= kMaxDims) malformed("the input has more than 64 dimensions");
  // Stays -1 when the message carries neither a value nor a name.
  std::int64_t dim = -1;
  walk(bytes, [&](const Tag &t, MemorySource &s) {
    // Unlike expect, a mismatched wire type is not refused here; the field falls through and is
    // skipped.
    if (t.field == 1 && t.wire == kVarint) {
      // Negative extents arrive as huge unsigned numbers: -1 is encoded as 2^64 - 1, which is
      // above INT32_MAX and so becomes -1, unknown.
      const std::uint64_t v = varint(s, s.size());
      // A negative or absurd extent says nothing usable: taken as unknown.
      dim = v <= static_cast<std::uint64_t>(INT32_MAX) ? static_cast<std::int64_t>(v) : -1;
    } else if (t.field == 2 && t.wire == kBytes) {
      s.skip(length(s, s.size()));  // a symbolic name
      dim = -1;
    } else {
      return false;
    }
    return true;
  });
  info.input_dims.push_back(dim);
}

// Calls `each(bytes)` for every length-delimited field `field` of the message in `bytes`.
template <typename Each>
void for_each_message(const std::string &bytes, std::uint32_t field, const char *name, Each &&each) {
  // Each nesting level copies its bytes into a new string; the outermost was capped by
  // message_bytes, so the inner copies are bounded too.
  walk(bytes, [&](const Tag &t, MemorySource &s) {
    if (t.field != field) return false;
    expect(t, kBytes, name);
    std::string inner;
    s.read(length(s, s.size()), inner);
    each(inner);
    return true;
  });
}

void parse_input(const std::string &bytes, Info &info) {
  // Set even for an empty input message, because walk_model uses it to pass over all later inputs.
  info.has_input = true;
  walk(bytes, [&](const Tag &t, MemorySource &s) {
    if (t.field == 1) {
      expect(t, kBytes, "the input's name");
      s.read(length(s, s.size()), info.input_name);
    } else if (t.field == 2) {
      expect(t, kBytes, "the input's type");
      std::string type;
      s.read(length(s, s.size()), type);
      for_each_message(type, 1, "a tensor type", [&](const std::string &tensor) {
        for_each_message(tensor, 2, "a tensor shape", [&](const std::string &shape) {
          // Set before any dimension is seen, so a shape without dimensions can be told from an
          // absent shape; input_dims is empty in both cases.
          info.input_shape_known = true;
          for_each_message(shape, 1, "a dimension", [&](const std::string &dim) { parse_dim(dim, info); });
        });
      });
    } else {
      return false;
    }
    return true;
  });
}

// One top-level pass for both sources. It continues to the end of the data after the graph, since
// metadata entries may stand on either side of it.
template <typename Src>
Info walk_model(Src &s) {
  Info info;
  const std::uint64_t end = s.size();
  if (end == 0) malformed("the file is empty");
  walk(s, end, [&](const Tag &t) {
    if (t.field == 7) {
      expect(t, kBytes, "the graph");
      const std::uint64_t n = length(s, end);
      // Taken after length() has moved past the length bytes. With the tag at 0 and a two-byte
      // length of 300, pos() is 3 and the graph ends at 303.
      const std::uint64_t graph_end = s.pos() + n;
      info.has_graph = true;
      // Only the first graph input is read; the rest of the graph (the weights) is skipped.
      walk(s, graph_end, [&](const Tag &g) {
        if (g.field != 11 || info.has_input) return false;
        expect(g, kBytes, "a graph input");
        parse_input(message_bytes(s, graph_end, "a graph input"), info);
        return true;
      });
    } else if (t.field == 14) {
      expect(t, kBytes, "a metadata entry");
      parse_entry(message_bytes(s, end, "a metadata entry"), info);
    } else {
      return false;
    }
    return true;
  });
  // Only the field's presence counts, so an empty graph passes.
  if (!info.has_graph) malformed("it has no graph");
  return info;
}

}  // namespace

Info read_info(const std::string &path) {
  FileSource s(path);
  return walk_model(s);
}

// The buffer is needed only during the call, as Info holds its own copies.
Info parse_info(const std::uint8_t *data, std::size_t size) {
  MemorySource s(data, size);
  return walk_model(s);
}

// The result points into `info`, so it is valid only while that object lives and its metadata is
// unchanged.
const std::string *metadata_value(const Info &info, const std::string &key) {
  for (auto it = info.metadata.rbegin(); it != info.metadata.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

}  // namespace korvane::pointscan::onnx
