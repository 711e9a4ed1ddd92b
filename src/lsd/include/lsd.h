/* liblsd: line segment detection (the LSD method of Grompone von Gioi, Jakubowicz, Morel and
 * Randall: PAMI 2010, IPOL 2012), loaded at run time by korvane.image.LineSegmentDetector.
 *
 * The library exports one symbol, lsdGet. Any number of threads may call it at once, each with its
 * own output path: the only memory that outlives a call is the calling thread's own workspace.
 *
 * Threads. On large images (an analysed image of at least 2^16 pixels, such as 256 x 256; for the
 * check of the samples, at least 2^19 samples), the stages that work pixel by pixel or row by row
 * (checking the samples, resampling, the gradient and its bins, the pixel order) are split over
 * the CPUs of the process's affinity mask, read at each call, on a pool of threads that the
 * library starts on first use and keeps parked; region growing and validation stay on the
 * calling thread. The segments are the same, in the same order, whatever the number of CPUs.
 * While one call uses the pool, a call from another thread runs all of its stages on its own
 * thread. After fork() the child starts a pool of its own.
 *
 * Memory. A call allocates its working memory (bounded: see LSD_MAX_WORK_BYTES below) and frees it
 * before it returns, with one exception: each calling thread keeps the arrays of one value per
 * pixel of the analysed image (gradients, unit vectors, status, pixel order) for its next call,
 * since reusing them saves the first-touch cost of fresh memory, as long as they hold at most
 * 1/32 of the machine's physical memory and at most 64 MiB. That is 16 MiB on a board of 512 MiB
 * (four threads then keep at most an eighth of it), enough for a 640 x 480 image at the default
 * scale (6 MiB); a 1920 x 1080 image at the default scale takes about 40 MiB. Larger arrays are
 * freed when the call ends; a thread's workspace is freed whole when one of its calls runs out of
 * memory and when the thread ends. The pool's threads keep no memory of a call: the extra buffers
 * of a split stage (one resampler ring, sort counters and a column block per thread) are part of
 * the working memory bounded below. */
#ifndef LSD_H
#define LSD_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(LSD_BUILDING)
#    define LSD_API __declspec(dllexport)
#  else
#    define LSD_API __declspec(dllimport)
#  endif
#else
#  define LSD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of lsdGet. Zero is success; every other code means that nothing was written. */
enum {
  LSD_OK = 0,
  LSD_E_IMAGE_NULL = 1,    /* img is a null pointer */
  LSD_E_PATH_NULL = 2,     /* out_path is a null pointer */
  LSD_E_ROWS = 3,          /* rows < 1 */
  LSD_E_COLS = 4,          /* cols < 1 */
  LSD_E_SCALE = 5,         /* scale <= 0, infinite or not a number */
  LSD_E_SIGMA_SCALE = 6,   /* sigma_scale <= 0, infinite or not a number */
  LSD_E_ANG_TH = 7,        /* ang_th outside the open interval (0, 180) */
  LSD_E_QUANT = 8,         /* quant < 0, not a number, or infinite */
  LSD_E_DENSITY_TH = 9,    /* density_th outside [0, 1] */
  LSD_E_N_BINS = 10,       /* n_bins < 1 */
  LSD_E_MAX_GRAD = 11,     /* max_grad <= 0, or not a number */
  LSD_E_NONFINITE = 12,    /* an image sample is NaN or infinite */
  LSD_E_TOO_LARGE = 13,    /* the input, the analysed image, the Gaussian filter or the working
                              memory exceeds the size limits below */
  LSD_E_NO_MEMORY = 14,    /* a working buffer could not be allocated */
  LSD_E_IO = 15,           /* out_path could not be opened or fully written */
  LSD_E_INTERNAL = 16      /* an unexpected failure inside the library */
};

/* Size limits behind LSD_E_TOO_LARGE, checked before anything is allocated or any sample read:
 *
 * - the input's rows * cols samples must be addressable (at most PTRDIFF_MAX bytes);
 * - the analysed image (the input resampled by `scale`, X = ceil(cols * scale) columns and
 *   Y = ceil(rows * scale) rows, or the input itself when scale is 1) may hold at most
 *   LSD_MAX_PIXELS pixels;
 * - the resampling filter may cost at most LSD_MAX_FILTER_TAPS multiply-adds in all (the cost
 *   grows with the image and with sigma);
 * - the working memory of the call may be at most LSD_MAX_WORK_BYTES bytes, counted as
 *     LSD_WORK_BYTES_PER_PIXEL * X * Y + 64 * Y + 32768
 *   plus, when scale is not 1, the resampler's
 *     (X + Y) * (12 * n + 4) + 8 * X * (n + 4) + 8 * cols + 24 * n + 20
 *   where n = 2 * ceil(sigma * sqrt(6 ln 10)) + 1 is the filter's length in taps (7 by default;
 *   sqrt(6 ln 10) = 3.7169..., sigma as under sigma_scale below).
 *   The first term bounds what each analysed pixel needs (its gradient and unit vector, 24 bytes;
 *   its bin, 4; its status, 1; its place in the pixel order, 4, in the region buffer with its
 *   gradient norm, 16, and in the sort or the region's copy, 8: 57 bytes, with room to spare).
 *   The limit is 1 GiB where pointers have 64 bits (about 15.5 million analysed pixels: a
 *   6000 x 4000 photograph at scale 0.8) and 256 MiB where they have 32 (about 3.9 million: a
 *   2560 x 1920 image at scale 0.8), which leaves room for the caller's own image and the
 *   interpreter on a board of 512 MiB.
 * Not counted: the caller's image, the result (a few hundred bytes per segment found) and the
 * workspace that the thread kept from its previous call (see Memory above). Memory may still run
 * out below the limit; that is LSD_E_NO_MEMORY. */
#define LSD_MAX_PIXELS (1LL << 28)
#define LSD_MAX_FILTER_TAPS (1LL << 32)
#define LSD_WORK_BYTES_PER_PIXEL 69
#if UINTPTR_MAX > 0xffffffffu
#  define LSD_MAX_WORK_BYTES (1LL << 30)
#else
#  define LSD_MAX_WORK_BYTES (1LL << 28)
#endif

/* Detects the line segments of a grey image and writes them as text to out_path.
 *
 * Inputs
 *   img          rows * cols samples, row after row: sample (r, c) at img[r * cols + c]. Any finite
 *                values; the defaults of max_grad and quant suit grey levels in [0, 255]. Read only;
 *                the caller keeps ownership and the buffer need only live during the call.
 *   rows, cols   image height and width, each at least 1.
 *   out_path     NUL-terminated path (bytes as the OS takes them) of the result file; created or
 *                truncated on success only.
 *   scale        Gaussian resampling factor before detection, finite and > 0 (1 means none).
 *   sigma_scale  the filter's sigma is sigma_scale / scale when scale < 1, else sigma_scale;
 *                finite and > 0.
 *   ang_th       gradient angle tolerance in degrees, in (0, 180).
 *   quant        bound on the quantisation error of the gradient norm, >= 0 and finite.
 *   eps          detection threshold on -log10(NFA): a segment is kept iff -log10(NFA) > eps.
 *                Any value.
 *   density_th   minimal density of region points in the rectangle, in [0, 1].
 *   n_bins       number of bins of the gradient pseudo-ordering, >= 1.
 *   max_grad     gradient norm that maps to the top bin, > 0 (norms above it share that bin).
 *
 * Output (only when the call returns LSD_OK)
 *   The file at out_path holds, on one line with single spaces and no line break:
 *     count dim v(0,0) ... v(0,dim-1) v(1,0) ... v(count-1,dim-1)
 *   with dim = 7 and, per segment, x1 y1 x2 y2 width p -log10(NFA). Coordinates are in pixels of
 *   the input image, x along columns and y along rows, the origin at the centre of the top-left
 *   pixel; walking from point 1 to point 2 the brighter side is on the left (y pointing down).
 *   width is the segment's width in input pixels, p the angle precision that validated it. Numbers
 *   are written in the shortest form that reads back to the same double. count may be 0.
 *   Gradients whose norm overflows a double are treated as undefined (no direction).
 *
 * Returns LSD_OK or one of the LSD_E_* codes above. Arguments are checked in the order of the codes
 * (pointers, sizes, then parameters), then the size limits (LSD_E_TOO_LARGE), then the samples,
 * and the first failing check decides. On any
 * code but LSD_OK and LSD_E_IO the file at out_path is neither created nor changed; on LSD_E_IO it
 * may be left empty or partly written. */
LSD_API int lsdGet(double *img, int rows, int cols, char *out_path, double scale, double sigma_scale,
                   double ang_th, double quant, double eps, double density_th, int n_bins,
                   double max_grad);

#ifdef __cplusplus
}
#endif

#endif /* LSD_H */
