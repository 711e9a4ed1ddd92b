// The numeric side of the ONNX detector: the YOLOv5 inference wrapper's letterbox geometry and input
// scaling, its candidate filtering and class-aware suppression, and the scaling of the kept boxes
// back to the photograph. The arithmetic is float32 where the wrapper computes on float32 tensors
// (scalars rounded to float32 first, as torch does) and double where it computes on Python numbers,
// so that boxes and scores come out as the PyTorch path gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::pointscan::yolo {

// The wrapper's inference size when the network takes any size: each photograph's sides scaled so
// that the longer one is `size` (truncated), the largest over the batch, rounded up to a multiple of
// `stride`. `sides` holds (rows, cols) pairs.
struct Shape {
  long rows, cols;
};
Shape inference_shape(const std::vector<Shape> &sides, long size, long stride);

// letterbox(im, new_shape, auto=False): scale to fit keeping the aspect (scaling up too), then pad
// to new_shape with the padding split as the wrapper rounds it.
struct Letterbox {
  long resized_rows, resized_cols;  // the image after resizing
  bool resize;                      // false when it already has that size
  long top, bottom, left, right;    // constant border added after resizing
};
Letterbox letterbox(Shape image, Shape target);

// 3-channel uint8 image (rows x cols x 3, `row_stride` bytes between rows, channels adjacent) to the
// network's 3 x rows x cols float input, each sample divided by 255 in float32.
void to_planar_unit(const std::uint8_t *src, long rows, long cols, std::ptrdiff_t row_stride, float *dst);

// One kept detection: box corners in pixels, score, class index.
struct Detection {
  float x1, y1, x2, y2, conf, cls;
};

struct NmsOptions {
  double conf_thres = 0.25;
  double iou_thres = 0.45;
  bool agnostic = false;
  bool multi_label = false;
  std::size_t max_det = 1000;
  bool filter_classes = false;
  std::vector<double> classes;  // kept class indices when filter_classes
};

// The wrapper's constants: the class offset that keeps boxes of different classes apart in one
// suppression pass, and how many candidates enter it.
inline constexpr float kMaxWh = 7680;
inline constexpr std::size_t kMaxNms = 30000;

// non_max_suppression on one image's candidates: `rows` rows of `cols` floats (cx, cy, w, h,
// objectness, one score per class), contiguous. Candidates above the confidence threshold (by
// objectness, then by objectness x class score) are sorted by score, at most kMaxNms enter a greedy
// suppression in score order that drops a box whose IoU with a kept box of its class exceeds the
// threshold, and at most max_det are kept, highest score first. Equal scores keep the candidates'
// order. Unlike the wrapper, there is no time limit: on a slow board it would drop detections
// silently.
std::vector<Detection> non_max_suppression(const float *pred, std::size_t rows, std::size_t cols,
                                           const NmsOptions &options);

// scale_boxes: from the network's input shape back to the photograph's, then clipped to it.
void scale_boxes(std::vector<Detection> &dets, Shape input, Shape image);

// save_one_box(box, im, gain=1.02, pad=10): the crop's pixel bounds in an image of that shape.
struct CropBounds {
  long x1, y1, x2, y2;
};
CropBounds crop_bounds(const Detection &det, Shape image);

}  // namespace korvane::pointscan::yolo
