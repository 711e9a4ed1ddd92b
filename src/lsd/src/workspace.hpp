// The per-pixel arrays of a detection, kept by each calling thread from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsd {

struct Point {
  int x, y;
};

// What a detection keeps of one window of the analysed image, in one record so that the pixels of
// a region or a rectangle cost one cache line each, not one per array.
struct Pixel {
  double angle;   // level-line angle, or a mark (undefined, not computed yet)
  double mag;     // gradient norm, 0 where the angle is undefined
  double gx, gy;  // the gradient (twice the 2x2 differences), for the angle and the unit vector
};

// Fresh memory costs a page fault per 4 KiB page on first touch, as much time as several steps of
// the detection together on a 512 x 512 image, so each thread keeps its arrays for the next call
// up to a size limit. Buffers only grow; every call overwrites what it reads.
struct Workspace {
  std::vector<Pixel> pixel;
  std::vector<float> probe;
  std::vector<std::int32_t> bins;
  std::vector<std::uint8_t> status;
  std::vector<Point> order, region, grown;

  std::size_t bytes() const;
  void release() { *this = Workspace(); }
};

// The calling thread's workspace, created empty on first use and freed when the thread ends.
Workspace &thread_workspace();

// Ends a call on the calling thread's workspace: it is kept for the next call when it holds at
// most kept_workspace_limit() bytes (or `keep` is false: after a failure), and freed otherwise.
void settle_thread_workspace(bool keep);

// Bytes a thread's workspace may keep between calls.
std::size_t kept_workspace_limit();

// Test hook: the bytes that the workspaces of all threads hold between calls.
std::size_t workspace_bytes_held();

}  // namespace lsd
