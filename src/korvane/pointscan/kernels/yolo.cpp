// Each step follows the YOLOv5 wrapper (models/common.py AutoShape, utils/general.py
// non_max_suppression and scale_boxes, utils/augmentations.py letterbox, utils/plots.py
// save_one_box) and torchvision's nms, operation for operation where the rounding matters.
#include "pointscan/kernels/yolo.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::pointscan::yolo {

namespace {

// Python's round() on a double: halves to even, as nearbyint does in the default rounding mode.
long py_round(double v) { return static_cast<long>(std::nearbyint(v)); }

// Tensor.long() of a clipped coordinate: truncation toward zero. NaN and values beyond the image
// end up at an edge after the clip that follows, so they are clamped first to keep the conversion
// defined.
long clipped_index(float v, long hi) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<long>(v);
}

}  // namespace

Shape inference_shape(const std::vector<Shape> &sides, long size, long stride) {
  Shape out{0, 0};
  for (const Shape &s : sides) {
    // g = max(size) / max(s); [int(y * g) for y in s]
    const double g = static_cast<double>(size) / static_cast<double>(std::max(s.rows, s.cols));
    out.rows = std::max(out.rows, static_cast<long>(static_cast<double>(s.rows) * g));
    out.cols = std::max(out.cols, static_cast<long>(static_cast<double>(s.cols) * g));
  }
  // make_divisible: math.ceil(x / divisor) * divisor
  const auto divisible = [stride](long x) {
    return static_cast<long>(std::ceil(static_cast<double>(x) / static_cast<double>(stride))) * stride;
  };
  return {divisible(out.rows), divisible(out.cols)};
}

Letterbox letterbox(Shape image, Shape target) {
  const double r = std::min(static_cast<double>(target.rows) / static_cast<double>(image.rows),
                            static_cast<double>(target.cols) / static_cast<double>(image.cols));
  Letterbox lb{};
  lb.resized_cols = py_round(static_cast<double>(image.cols) * r);
  lb.resized_rows = py_round(static_cast<double>(image.rows) * r);
  lb.resize = lb.resized_cols != image.cols || lb.resized_rows != image.rows;
  const double dw = static_cast<double>(target.cols - lb.resized_cols) / 2;
  const double dh = static_cast<double>(target.rows - lb.resized_rows) / 2;
  lb.top = py_round(dh - 0.1);
  lb.bottom = py_round(dh + 0.1);
  lb.left = py_round(dw - 0.1);
  lb.right = py_round(dw + 0.1);
  return lb;
}

void to_planar_unit(const std::uint8_t *src, long rows, long cols, std::ptrdiff_t row_stride, float *dst) {
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  for (long y = 0; y < rows; ++y) {
    const std::uint8_t *row = src + y * row_stride;
    float *out = dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
    // torch divides by the scalar 255 in float32; multiplying by its reciprocal would differ
    for (std::size_t c = 0; c < 3; ++c) {
      float *plane_row = out + c * plane;
      for (long x = 0; x < cols; ++x) plane_row[x] = static_cast<float>(row[x * 3 + static_cast<long>(c)]) / 255.0f;
    }
  }
}

std::vector<Detection> non_max_suppression(const float *pred, std::size_t rows, std::size_t cols,
                                           const NmsOptions &o) {
  std::vector<Detection> cand;
  if (cols < 6) return cand;
  const std::size_t nc = cols - 5;
  // The thresholds meet float32 tensors, so torch rounds them to float32 first.
  const float conf_thres = static_cast<float>(o.conf_thres);
  const bool multi_label = o.multi_label && nc > 1;
  std::vector<float> scores(nc);
  for (std::size_t r = 0; r < rows; ++r) {
    const float *x = pred + r * cols;
    const float obj = x[4];
    if (!(obj > conf_thres)) continue;
    // conf = obj_conf * cls_conf
    for (std::size_t c = 0; c < nc; ++c) scores[c] = x[5 + c] * obj;
    // xywh to xyxy
    const float x1 = x[0] - x[2] / 2, y1 = x[1] - x[3] / 2, x2 = x[0] + x[2] / 2, y2 = x[1] + x[3] / 2;
    if (multi_label) {
      for (std::size_t c = 0; c < nc; ++c)
        if (scores[c] > conf_thres) cand.push_back({x1, y1, x2, y2, scores[c], static_cast<float>(c)});
    } else {
      // max over classes: the first maximum, and NaN wins as torch.max propagates it
      std::size_t best = 0;
      for (std::size_t c = 1; c < nc && !std::isnan(scores[best]); ++c)
        if (scores[c] > scores[best] || std::isnan(scores[c])) best = c;
      if (scores[best] > conf_thres) cand.push_back({x1, y1, x2, y2, scores[best], static_cast<float>(best)});
    }
  }
  if (o.filter_classes) {
    std::erase_if(cand, [&](const Detection &d) {
      return std::none_of(o.classes.begin(), o.classes.end(),
                          [&](double c) { return d.cls == static_cast<float>(c); });
    });
  }
  if (cand.empty()) return cand;

  // Highest score first. torch's argsort here is not stable (equal scores come out in an order
  // that depends on the CPU's sort kernel); equal scores keep the candidates' order instead.
  std::stable_sort(cand.begin(), cand.end(), [](const Detection &a, const Detection &b) { return a.conf > b.conf; });
  if (cand.size() > kMaxNms) cand.resize(kMaxNms);

  // Batched suppression: boxes moved apart by class x 7680 px, so one pass never mixes classes.
  const std::size_t n = cand.size();
  std::vector<float> bx1(n), by1(n), bx2(n), by2(n), area(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float off = cand[i].cls * (o.agnostic ? 0.0f : kMaxWh);
    bx1[i] = cand[i].x1 + off;
    by1[i] = cand[i].y1 + off;
    bx2[i] = cand[i].x2 + off;
    by2[i] = cand[i].y2 + off;
    area[i] = (bx2[i] - bx1[i]) * (by2[i] - by1[i]);
  }
  // torchvision's greedy pass, in its operation order (NaN never suppresses).
  std::vector<char> suppressed(n, 0);
  std::vector<Detection> kept;
  for (std::size_t i = 0; i < n && kept.size() < o.max_det; ++i) {
    if (suppressed[i]) continue;
    kept.push_back(cand[i]);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (suppressed[j]) continue;
      const float xx1 = std::max(bx1[i], bx1[j]), yy1 = std::max(by1[i], by1[j]);
      const float xx2 = std::min(bx2[i], bx2[j]), yy2 = std::min(by2[i], by2[j]);
      const float w = std::max(0.0f, xx2 - xx1), h = std::max(0.0f, yy2 - yy1);
      const float inter = w * h;
      const float ovr = inter / (area[i] + area[j] - inter);
      if (static_cast<double>(ovr) > o.iou_thres) suppressed[j] = 1;
    }
  }
  return kept;
}

void scale_boxes(std::vector<Detection> &dets, Shape input, Shape image) {
  const double gain = std::min(static_cast<double>(input.rows) / static_cast<double>(image.rows),
                               static_cast<double>(input.cols) / static_cast<double>(image.cols));
  const double pad_x = (static_cast<double>(input.cols) - static_cast<double>(image.cols) * gain) / 2;
  const double pad_y = (static_cast<double>(input.rows) - static_cast<double>(image.rows) * gain) / 2;
  // The boxes are float32 tensors: the Python numbers are rounded to float32 before each operation.
  const float px = static_cast<float>(pad_x), py = static_cast<float>(pad_y), g = static_cast<float>(gain);
  const float w = static_cast<float>(image.cols), h = static_cast<float>(image.rows);
  // std::clamp leaves NaN as it is, as torch's clamp does.
  for (Detection &d : dets) {
    d.x1 = std::clamp((d.x1 - px) / g, 0.0f, w);
    d.y1 = std::clamp((d.y1 - py) / g, 0.0f, h);
    d.x2 = std::clamp((d.x2 - px) / g, 0.0f, w);
    d.y2 = std::clamp((d.y2 - py) / g, 0.0f, h);
  }
}

CropBounds crop_bounds(const Detection &d, Shape image) {
  // xyxy2xywh, then w, h = w * 1.02 + 10, then back to corners, all in float32
  const float cx = (d.x1 + d.x2) / 2, cy = (d.y1 + d.y2) / 2;
  const float w = (d.x2 - d.x1) * 1.02f + 10.0f, h = (d.y2 - d.y1) * 1.02f + 10.0f;
  return {clipped_index(cx - w / 2, image.cols), clipped_index(cy - h / 2, image.rows),
          clipped_index(cx + w / 2, image.cols), clipped_index(cy + h / 2, image.rows)};
}

}  // namespace korvane::pointscan::yolo
