// The C entry point: argument checks, detection, and the result file.
#include "detect.hpp"
#include "lsd.h"
#include "workspace.hpp"

#include <cerrno>
#include <charconv>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lsd {

namespace {

// Writes the whole text or reports failure; a failed write leaves whatever reached the file.
//
// An empty file is written as it is, not truncated: ext4 takes a truncation to zero length as a
// file being replaced and writes it to disk when it is closed, which costs a millisecond or more,
// longer than detecting on a small image. The caller's file (made empty by its temporary-file
// facility) is the usual case; a file with content is truncated first, as before.
bool write_file(const char *path, const std::vector<char> &text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && (st.st_size == 0 || ::ftruncate(fd, 0) == 0);
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      ok = false;
  }
  return (::close(fd) == 0) && ok;
}

}  // namespace

void format_result(const std::vector<Segment> &segments, std::vector<char> &text) {
  // Room for the longest text: a shortest round-trip double takes at most 24 characters, and each
  // value has a space before it. Numbers are written in place, and the text cut to length.
  constexpr std::size_t kLongest = 25;
  text.resize(2 * kLongest + segments.size() * kSegmentValues * kLongest);
  char *at = text.data();
  char *const end = at + text.size();
  at = std::to_chars(at, end, segments.size()).ptr;
  *at++ = ' ';
  at = std::to_chars(at, end, kSegmentValues).ptr;
  for (const Segment &s : segments) {
    for (double v : {s.x1, s.y1, s.x2, s.y2, s.width, s.p, s.log_nfa}) {
      *at++ = ' ';
      at = std::to_chars(at, end, v).ptr;
    }
  }
  text.resize(static_cast<std::size_t>(at - text.data()));
}

}  // namespace lsd

extern "C" LSD_API int lsdGet(double *img, int rows, int cols, char *out_path, double scale,
                              double sigma_scale, double ang_th, double quant, double eps,
                              double density_th, int n_bins, double max_grad) {
  // No C++ exception may cross this boundary: every failure becomes a status code.
  try {
    if (img == nullptr) return LSD_E_IMAGE_NULL;
    if (out_path == nullptr) return LSD_E_PATH_NULL;
    const lsd::Params params{scale, sigma_scale, ang_th, quant, eps, density_th, n_bins, max_grad};
    const int checked = lsd::check_arguments(img, rows, cols, params);
    if (checked != LSD_OK) return checked;
    std::vector<lsd::Segment> segments;
    const int found = lsd::detect(img, rows, cols, params, segments);
    if (found != LSD_OK) return found;
    std::vector<char> text;
    lsd::format_result(segments, text);
    return lsd::write_file(out_path, text) ? LSD_OK : LSD_E_IO;
  } catch (const std::bad_alloc &) {
    lsd::settle_thread_workspace(false);  // memory is short: keep nothing for the next call
    return LSD_E_NO_MEMORY;
  } catch (...) {
    return LSD_E_INTERNAL;
  }
}
