// The ONNX detector's native parts against hand-made cases: the protobuf walk over metadata and the
// graph input (and its refusals), the letterbox geometry with its rounding, the suppression's rules
// and the scaling back to the photograph.
#include "pointscan/kernels/onnx_info.hpp"
#include "pointscan/kernels/yolo.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnx = korvane::pointscan::onnx;
namespace yolo = korvane::pointscan::yolo;

namespace {

// Protobuf encoding, enough for the messages walked here.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    auto b = static_cast<char>(v & 0x7f);
    v >>= 7;
    out += static_cast<char>(b | (v ? 0x80 : 0));
  } while (v);
  return out;
}
std::string bytes_field(int field, const std::string &body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + body;
}
// A number field whose encoded bytes are given as they stand.
std::string raw_number_field(int field, const std::string &raw) {
  return varint(static_cast<std::uint64_t>(field) << 3) + raw;
}
std::string number_field(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }

std::string dim_value(std::uint64_t v) { return bytes_field(1, number_field(1, v)); }
std::string dim_param(const std::string &name) { return bytes_field(1, bytes_field(2, name)); }

std::string model(const std::string &dims, const std::vector<std::pair<std::string, std::string>> &meta) {
  const std::string tensor = number_field(1, 1) + bytes_field(2, dims);
  const std::string input = bytes_field(1, "images") + bytes_field(2, bytes_field(1, tensor));
  const std::string node = bytes_field(1, "x") + bytes_field(2, "y");
  const std::string initializer(300, '\x01');
  const std::string graph = bytes_field(1, node) + bytes_field(5, initializer) + bytes_field(11, input) +
                            bytes_field(11, bytes_field(1, "second"));
  std::string m = number_field(1, 8) + bytes_field(2, "pytorch") + bytes_field(7, graph);
  for (const auto &[k, v] : meta) m += bytes_field(14, bytes_field(1, k) + bytes_field(2, v));
  return m;
}

onnx::Info parse(const std::string &m) {
  return onnx::parse_info(reinterpret_cast<const std::uint8_t *>(m.data()), m.size());
}

bool refused(const std::string &m) {
  try {
    parse(m);
  } catch (const std::invalid_argument &) {
    return true;
  }
  return false;
}

TEST(OnnxInfo, WalksMetadataAndInput) {
  const std::string m = model(dim_value(1) + dim_value(3) + dim_value(640) + dim_param("width"),
                              {{"stride", "32"}, {"names", "{0: 'RFID'}"}, {"stride", "64"}});
  const onnx::Info info = parse(m);
  EXPECT_TRUE(info.has_graph && info.has_input && info.input_name == "images");
  EXPECT_TRUE(info.input_shape_known);
  EXPECT_TRUE((info.input_dims == std::vector<std::int64_t>{1, 3, 640, -1}));
  EXPECT_TRUE(info.metadata.size() == 3);
  EXPECT_TRUE(*onnx::metadata_value(info, "stride") == "64");  // the last one counts
  EXPECT_TRUE(*onnx::metadata_value(info, "names") == "{0: 'RFID'}");
  EXPECT_TRUE(onnx::metadata_value(info, "nothing") == nullptr);

  // The same bytes through a file.
  const korvane::testing::TempDir tmp;
  const std::string path = tmp.path("model.onnx");
  ASSERT_TRUE(korvane::testing::write_file(path, m));
  const onnx::Info read = onnx::read_info(path);
  EXPECT_TRUE(read.metadata == info.metadata && read.input_dims == info.input_dims);
  EXPECT_THROW(onnx::read_info("no/such/file.onnx"), std::runtime_error);
}

TEST(OnnxInfo, RefusesMalformedFiles) {
  const std::string m = model(dim_value(1), {{"names", "x"}});
  EXPECT_TRUE(refused(""));
  EXPECT_TRUE(refused(m.substr(0, m.size() - 1)));                  // the last entry cut short
  EXPECT_TRUE(refused(m.substr(0, 14)));                            // inside the graph
  EXPECT_TRUE(refused(varint(7 << 3 | 2) + varint(1u << 30) + m));  // a length beyond the file
  EXPECT_TRUE(refused(varint(1 << 3 | 3) + m));                     // a group
  EXPECT_TRUE(refused(varint(14 << 3) + varint(1) + m));            // metadata that is a number
  EXPECT_TRUE(refused(varint(2) + m));                              // field number 0
  EXPECT_TRUE(refused(raw_number_field(1, std::string(10, '\xff') + '\x01') + m));  // a number over 64 bits
  EXPECT_TRUE(refused(number_field(1, 8)));                         // no graph
  EXPECT_TRUE(!refused(number_field(1, 8) + bytes_field(7, "")));   // an empty graph is a graph
  EXPECT_TRUE(!parse(number_field(1, 8) + bytes_field(7, "")).has_input);
}

TEST(Yolo, LetterboxGeometry) {
  // AutoShape's inference size: longer side 640, rounded up to the stride.
  yolo::Shape s = yolo::inference_shape({{333, 517}}, 640, 32);
  EXPECT_TRUE(s.rows == 416 && s.cols == 640);
  s = yolo::inference_shape({{640, 640}}, 640, 32);
  EXPECT_TRUE(s.rows == 640 && s.cols == 640);
  s = yolo::inference_shape({{700, 90}, {100, 100}}, 640, 32);  // the batch's largest sides
  EXPECT_TRUE(s.rows == 640 && s.cols == 640);

  yolo::Letterbox lb = yolo::letterbox({333, 517}, {416, 640});
  EXPECT_TRUE(lb.resize && lb.resized_rows == 412 && lb.resized_cols == 640);
  EXPECT_TRUE(lb.top == 2 && lb.bottom == 2 && lb.left == 0 && lb.right == 0);
  lb = yolo::letterbox({480, 640}, {640, 640});
  EXPECT_TRUE(!lb.resize && lb.top == 80 && lb.bottom == 80);
  // An odd padding: round(0.4) and round(0.6) put the extra row below.
  lb = yolo::letterbox({639, 640}, {640, 640});
  EXPECT_TRUE(lb.top == 0 && lb.bottom == 1);
  lb = yolo::letterbox({640, 640}, {320, 320});
  EXPECT_TRUE(lb.resize && lb.resized_rows == 320 && lb.top == 0);
}

TEST(Yolo, PlanarInput) {
  const std::uint8_t px[24] = {0, 255, 51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0,
                                          10, 11, 12, 13, 14, 15};
  std::vector<float> out(2 * 2 * 3);
  yolo::to_planar_unit(px, 2, 2, 12, out.data());  // rows of 12 bytes, 6 of them used
  EXPECT_TRUE(out[0] == 0.0f && out[4] == 1.0f && out[8] == 51.0f / 255.0f);  // pixel (0, 0), its three planes
  EXPECT_TRUE(out[1] == 1.0f / 255.0f && out[2] == 0.0f);                     // (0, 1) and (1, 0) in plane 0
}

std::vector<float> rows(const std::vector<std::vector<float>> &r) {
  std::vector<float> out;
  for (const auto &x : r) out.insert(out.end(), x.begin(), x.end());
  return out;
}

TEST(Yolo, Suppression) {
  yolo::NmsOptions o;
  // cx, cy, w, h, objectness, class 0, class 1
  const std::vector<float> pred = rows({
      {50, 50, 20, 20, 0.9f, 0.9f, 0.1f},   // 0.81, class 0
      {52, 50, 20, 20, 0.9f, 0.8f, 0.1f},   // 0.72, class 0, IoU 0.82 with the first: suppressed
      {52, 50, 20, 20, 0.9f, 0.1f, 0.7f},   // 0.63, class 1: kept beside class 0
      {150, 50, 20, 20, 0.25f, 1.0f, 0.0f},  // objectness not above 0.25: dropped
      {250, 50, 20, 20, 0.5f, 0.5f, 0.0f},  // 0.25, not above: dropped
      {350, 50, 20, 20, 0.9f, 0.5f, 0.5f},  // 0.45 for both classes: the first class
      {450, 50, 20, 20, 0.9f, 0.5f, 0.0f},  // 0.45 too, after the one before it
  });
  auto d = yolo::non_max_suppression(pred.data(), 7, 7, o);
  EXPECT_TRUE(d.size() == 4);
  if (d.size() == 4) {
    EXPECT_TRUE(d[0].x1 == 40 && d[0].y1 == 40 && d[0].x2 == 60 && d[0].y2 == 60 && d[0].cls == 0);
    EXPECT_TRUE(d[1].cls == 1 && d[1].x1 == 42);
    EXPECT_TRUE(d[2].x1 == 340 && d[2].cls == 0 && d[3].x1 == 440);  // equal scores keep their order
  }
  o.agnostic = true;
  EXPECT_TRUE(yolo::non_max_suppression(pred.data(), 7, 7, o).size() == 3);
  o.agnostic = false;
  o.multi_label = true;  // every class above the threshold: (350, 50) twice
  EXPECT_TRUE(yolo::non_max_suppression(pred.data(), 7, 7, o).size() == 5);
  o.multi_label = false;
  o.max_det = 2;
  EXPECT_TRUE(yolo::non_max_suppression(pred.data(), 7, 7, o).size() == 2);
  o.max_det = 1000;
  o.filter_classes = true;
  o.classes = {1};
  d = yolo::non_max_suppression(pred.data(), 7, 7, o);
  EXPECT_TRUE(d.size() == 1 && d[0].cls == 1);
  o = {};
  o.iou_thres = 0.9;  // 0.82 is not above it now
  EXPECT_TRUE(yolo::non_max_suppression(pred.data(), 7, 7, o).size() == 5);

  // NaN never passes a threshold nor suppresses; too few columns give nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> odd = rows({{nan, 50, 20, 20, 0.9f, 0.9f, 0.1f}, {50, 50, 20, 20, 0.9f, 0.8f, 0.1f},
                                       {50, 50, 20, 20, nan, 0.9f, 0.1f}, {50, 50, 20, 20, 0.9f, nan, 0.9f}});
  d = yolo::non_max_suppression(odd.data(), 4, 7, {});
  EXPECT_TRUE(d.size() == 2 && std::isnan(d[0].x1));
  EXPECT_TRUE(yolo::non_max_suppression(odd.data(), 4, 5, {}).empty());
}

TEST(Yolo, ScalingBack) {
  std::vector<yolo::Detection> d = {{10, 20, 300, 330, 0.5f, 0}, {-5, 2, 700, 10, 0.5f, 1}};
  yolo::scale_boxes(d, {320, 320}, {640, 640});  // gain 0.5, no padding
  EXPECT_TRUE(d[0].x1 == 20 && d[0].y1 == 40 && d[0].x2 == 600 && d[0].y2 == 640);  // 660 clipped
  EXPECT_TRUE(d[1].x1 == 0 && d[1].x2 == 640);
  d = {{0, 100, 640, 540, 0.5f, 0}};
  yolo::scale_boxes(d, {640, 640}, {480, 640});  // 80 rows of padding above
  EXPECT_TRUE(d[0].y1 == 20 && d[0].y2 == 460);

  // The wrapper's crop: the box grown by 2 % and 10 px, clipped to the image.
  const yolo::CropBounds b = yolo::crop_bounds({100, 100, 200, 150, 0.5f, 0}, {640, 640});
  EXPECT_TRUE(b.x1 == 94 && b.x2 == 206 && b.y1 == 94 && b.y2 == 155);
  const yolo::CropBounds e = yolo::crop_bounds({-50, 600, 700, 700, 0.5f, 0}, {640, 640});
  EXPECT_TRUE(e.x1 == 0 && e.x2 == 640 && e.y2 == 640);
}

}  // namespace
