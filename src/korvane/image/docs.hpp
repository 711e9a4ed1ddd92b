// Docstrings of the image module, one per public name. Each function's and method's begins with
// its text signature ("name(params)\n--\n\n"), which the interpreter turns into __text_signature__
// for inspect.signature() and strips from __doc__.
#pragma once

namespace korvane::image {

// Help texts for the image module, kept apart from the code that binds them. init_image in
// image_module.cpp passes each constant to the registration of the class, method or function it
// describes. Parameter names and defaults appear twice, in a text's signature line and in the
// py::arg list there, and nothing compares the two, so a change to one needs the same change in
// the other. Texts are written either as adjacent quoted pieces, which the compiler joins without
// adding a line break, or as raw literals, where each source line break and leading space becomes
// part of the help.
constexpr const char *kModuleDoc =
    "Image operations shared by korvane: alignment, thresholds and masks, files and windows, "
    "heat-map overlays, blob and line segment detection.";

// LineSegmentDetector: the help texts of the constructor and the call are the detector's own.

constexpr const char *kLineSegmentDetectorDoc =
    "Line segment detector driving the native LSD library (entry point lsdGet).";

constexpr const char *kLsdInitDoc =
    "__init__(self, scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0, density_th=0.7, "
    "n_bins=1024, max_grad=255.0)\n--\n\n"
    "Load the native library, then keep the eight detection parameters as given.\n\n"
    "Args:\n"
    "    scale: Scale the image by Gaussian filter to 'scale'.\n"
    "    sigma_scale: Sigma for Gaussian filter is computed as sigma = sigma_scale/scale.\n"
    "    ang_th: Gradient angle tolerance in degrees.\n"
    "    quant: Bound to the quantization error on the gradient norm.\n"
    "    eps: Detection threshold, -log10(NFA).\n"
    "    density_th: Minimal density of region points in rectangle.\n"
    "    n_bins: Number of bins in pseudo-ordering of gradient modulus.\n"
    "    max_grad: Gradient modulus in the highest bin. The default value corresponds to\n"
    "        the highest gradient modulus on images with gray levels in [0,255].\n\n"
    "Raises:\n"
    "    ImportError: when no candidate library loads.\n";

// The order of attempts decides which copy wins when several exist: the one nearest the module
// comes first. For a module in /opt/app/korvane on Linux the attempts are
// /opt/app/korvane/lib/linux/liblsd.so, /opt/app/lib/linux/liblsd.so, /opt/lib/linux/liblsd.so and
// /lib/linux/liblsd.so, and after these the bare name, which leaves the search to the system's
// loader. A total failure is reported here as None; the ImportError belongs to the constructor's
// text.
constexpr const char *kLoadLsdLibraryDoc =
    "load_lsd_library(self)\n--\n\n"
    "Find and load the native LSD library.\n\n"
    "Looks for lib/<platform name> (lib/linux/liblsd.so on Linux) joined to the directory of this\n"
    "module's file, starting from that directory and going up to the file-system root, then for\n"
    "the bare platform names. Failed attempts are skipped silently.\n\n"
    "Returns:\n"
    "    The loaded ctypes library, or None when no attempt succeeded.\n";

// Each row has seven columns: end points in 0 to 3, width in 4, precision in 5 and -log10(NFA) in
// 6. The order is a contract with visualize_line_segment, whose text reads the first five columns
// of the same rows, so new values can only go behind them. Column 6 is on the same scale as the
// constructor's eps, which lets a caller apply a stricter threshold afterwards without detecting
// again.
constexpr const char *kLsdCallDoc =
    "__call__(self, img)\n--\n\n"
    "Detects line segments in the provided image.\n\n"
    "Args:\n"
    "    img: Grayscale image.\n\n"
    "Returns:\n"
    "    numpy.ndarray of float64, one row per segment:\n"
    "    [[point1.x, point1.y, point2.x, point2.y, width]]\n"
    "    followed by the precision p and -log10(NFA) of each segment.\n\n"
    "Raises:\n"
    "    ValueError: when the native library rejects an input (nothing is detected then).\n";

constexpr const char *kVisualizeLineSegmentDoc =
    "visualize_line_segment(self, image, lines, mode='overlay')\n--\n\n"
    "Draw detected segments as dark strokes on a white mask.\n\n"
    "Args:\n"
    "    image: the picture (H x W or H x W x C); its first two dimensions size the mask.\n"
    "    lines: segment array, rows [x1, y1, x2, y2, width, ...]; each stroke is\n"
    "        ceil(width / 4) pixels thick between the truncated end points.\n"
    "    mode: 'overlay' for the picture with the mask's heat map blended over it\n"
    "        (overlay_heatmap_on_image), 'heatmap' for the mask itself (H x W float64,\n"
    "        255.0 background, 0.0 on segments).\n\n"
    "Raises:\n"
    "    NotImplementedError: for any other mode.\n";

// BlobDetector

constexpr const char *kBlobDetectorDoc = R"doc(Circular blobs of an area range, found by OpenCV's simple blob detector.

The detector is configured once: area filtering on with the given bounds, circularity filtering on
with the library's default bounds, every other parameter at its default.

Parameters
----------
min_circle_area, max_circle_area : float
    Blob area bounds in square pixels, passed to OpenCV unchanged.

Attributes
----------
detector : cv2.SimpleBlobDetector
    Made by ``cv2.SimpleBlobDetector_create``; replace it to change the parameters.

Example
-------
>>> keypoints = BlobDetector(50, 5000)(image)
>>> [(kp.pt, kp.size) for kp in keypoints]
)doc";

// Both bounds are required, as the binding gives them no default. They are areas, not diameters:
// the 50 and 5000 of the class example correspond to circles of radius about 4 and 40 pixels,
// since area is pi times the radius squared. Doubling the wanted radius therefore means four times
// the bound.
constexpr const char *kBlobInitDoc =
    "__init__(self, min_circle_area, max_circle_area)\n--\n\n"
    "Configure the OpenCV detector (see the class documentation).";

// In a raw literal the marker is made by the layout itself: the line with the two dashes must
// start at the left edge, directly under the signature, with an empty line after it. With its
// other parameters at their defaults OpenCV's detector looks for dark blobs, so bright ones on a
// dark ground need an inverted image or a replaced detector.
constexpr const char *kBlobCallDoc = R"doc(__call__(self, image)
--

Detect blobs in one image.

Runs ``detector.detect(image)`` and returns what it gives, so replacing ``detector`` changes what
is found. The image is not changed, and one detector serves any number of images.

Parameters
----------
image : ndarray
    8-bit grey or colour image, in any layout OpenCV's blob detector accepts.

Returns
-------
sequence of cv2.KeyPoint
    Centre ``pt`` (x, y) and diameter ``size`` per blob, empty when there are none.
)doc";

// Alignment and rotation

constexpr const char *kCheckIsGrayDoc = R"doc(check_is_gray(image)
--

True when the image is a single grey plane.

Grey means exactly two dimensions (H x W): an H x W x 1 or H x W x 3 array is not grey. Only
``len(image.shape)`` is read, so any object with a ``shape`` will do.

Parameters
----------
image : array_like
    Anything with a ``shape``; an object without one raises ``AttributeError``.

Returns
-------
bool
    ``True`` exactly for two dimensions.
)doc";

// The default targets run top left, top right, bottom right, bottom left, so source points in
// another order give a turned or mirrored result. They depend on im2_w even when a canvas sets the
// size: on a 300 x 200 canvas without kp2 the region lands in the top left 128 x 128 square. The
// zero test works per sample, not per pixel: a warped (0, 90, 200) over a canvas pixel (50, 50,
// 50) becomes (50, 90, 200), so black parts of the source show the canvas.
constexpr const char *kAlignImgDoc = R"doc(align_img(im1, kp1, im2_w=128, im2=None, kp2=None)
--

Warp a four-cornered region of an image onto a square (or onto a canvas).

OpenCV's perspective transform maps the four source points onto the four target points; the warp
is bilinear with a constant border of 0, and every result sample that comes out 0 then takes the
canvas sample at the same place.

Parameters
----------
im1 : ndarray
    H x W grey or H x W x 3 image; grey is widened to three equal channels.
kp1 : (4, 2) array_like
    Source points (x, y) in ``im1``, in the order of the target points.
im2_w : int, default 128
    Side of the default target square and of the default all-zero canvas.
im2 : ndarray, optional
    Canvas: its height and width set the result size. A grey canvas is widened first.
kp2 : (4, 2) array_like, optional
    Target points; by default (0, 0), (im2_w, 0), (im2_w, im2_w), (0, im2_w).

Returns
-------
ndarray
    New height x width x 3 image of ``im1``'s sample type (for 8-bit input).

Example
-------
>>> crop = align_img(photo, [[10, 12], [90, 8], [95, 88], [12, 92]])
>>> crop.shape
(128, 128, 3)
)doc";

// The text after the signature is the function's own, kept exactly.
constexpr const char *kRotateImageDoc =
    "rotate_image_around_center_with_theta(image, center, theta)\n--\n\n"
    "\n    Rotates OpenCV image around center with angle theta (in deg)\n"
    "    then crops the image according to width and height.\n    ";

// Thresholds, contours and masks

constexpr const char *kBinarizeImageDoc = R"doc(binarize_image(image, upper_limit)
--

Suppress dark samples and invert the rest.

Samples below ``upper_limit`` are set to 0 **in the caller's array**; the result is ``255 - image``
computed afterwards, so those samples come out as 255 and every other sample v as 255 - v.

Parameters
----------
image : ndarray
    Image of any numeric sample type; written in place.
upper_limit : int or float
    Samples below it count as background. Compared as NumPy compares ``image < upper_limit``.

Returns
-------
ndarray
    New array of ``image``'s shape, with NumPy's result type of ``255 - image`` (the sample type;
    an int8 image raises NumPy's OverflowError after the in-place write).

Raises
------
AssertionError
    The largest sample is not above 1 (the image is left unchanged then). Skipped under ``python -O``.

Example
-------
>>> img = np.array([[0, 100], [200, 255]], np.uint8)
>>> binarize_image(img, 150)
array([[255, 255],
       [ 55,   0]], dtype=uint8)
>>> img
array([[  0,   0],
       [200, 255]], dtype=uint8)
)doc";

// Closing fills a gap that the 11-pixel element cannot fit into: a straight gap 10 pixels wide
// disappears and its two sides become one contour, while one of 11 stays open. Only outer borders
// are returned, so a hole leaves no trace in the list, and mask_from_contours paints over it.
// Straight runs are reduced to their end points, which leaves four points for an upright
// rectangle; code that needs every border pixel cannot use this list.
constexpr const char *kFindContoursDoc = R"doc(find_contours(img)
--

Outer contours of a mask after closing its small gaps.

The mask is closed with an 11 x 11 elliptical structuring element, then OpenCV ``findContours`` runs
with ``RETR_EXTERNAL`` and ``CHAIN_APPROX_SIMPLE``.

Parameters
----------
img : ndarray
    Single-channel 8-bit mask; non-zero samples are foreground.

Returns
-------
sequence of ndarray
    OpenCV's contour list; each contour holds integer (x, y) points.
)doc";

// The three channels are drawn with the same value so that the grey conversion keeps it: the
// weights 0.114, 0.587 and 0.299 add up to 1, and 1 stays 1. Drawing in one channel only would
// give at most 0.587, and for blue or red a value that rounds to 0. An empty contour list leaves
// the zero mask as it is, so the result is all 0.
constexpr const char *kMaskFromContoursDoc = R"doc(mask_from_contours(ref_img, contours)
--

Paint filled contours into a new 0/1 mask of an image's size.

The contours are drawn filled with (1, 1, 1) into a zero mask of ``ref_img``'s shape, which is then
turned into one grey plane by OpenCV ``cvtColor`` (``COLOR_BGR2GRAY``).

Parameters
----------
ref_img : ndarray
    Three-channel image; only its shape is used (a grey one makes OpenCV ``cvtColor`` fail).
contours : sequence of ndarray
    Contour list as :func:`find_contours` returns it; may be empty.

Returns
-------
ndarray
    New uint8 H x W mask, 1 inside the contours and 0 elsewhere.
)doc";

// The margin comes off both ends of each axis: with margin 10 a 100 x 200 mask is cut to 80 x 180
// and stretched back, which also enlarges what remains and shifts it outwards. It has to stay
// below half the shorter side, or nothing is left to stretch. The convex option builds no convex
// hull; it fills holes through the contour functions, and wide dents in the outline remain. Values
// are 0 and 1, so multiplying an image by the mask blanks its background.
constexpr const char *kGetForegroundMaskDoc = R"doc(get_foreground_mask(img, margin=0, convex=False)
--

Foreground mask of a colour image, from the background remover ``remove``.

The remover's result is turned grey, and every pixel above 0 counts as foreground. The mask can
then be filled and shaved, and comes back in ``img``'s channel layout.

Parameters
----------
img : ndarray
    H x W x 3 colour image (B, G, R).
margin : int, default 0
    When above 0, this many pixels are cut off each edge of the mask, which is then stretched back
    to full size (OpenCV ``resize``, bilinear).
convex : bool, default False
    When true, the regions are closed and filled (:func:`find_contours`, :func:`mask_from_contours`),
    so holes inside them become foreground.

Returns
-------
ndarray
    New uint8 mask of ``img``'s shape (three equal channels for a colour image), 1 on the foreground.

Example
-------
>>> mask = get_foreground_mask(photo, margin=10, convex=True)
>>> mask.shape == photo.shape
True
)doc";

// Files, windows and layout

constexpr const char *kLoadImageDoc = R"doc(load_image(path, mode='BGR')
--

Read an image file with OpenCV.

"BGR" reads colour (H x W x 3, channels B, G, R) and "grey" reads one plane (H x W); the mode is
compared case-sensitively. A missing or undecodable file is no error.

Parameters
----------
path : str
    File path, passed to OpenCV ``imread`` unchanged.
mode : {"BGR", "grey"}, default "BGR"
    The channel layout to read.

Returns
-------
ndarray or None
    The 8-bit image, or ``None`` when the file is missing or cannot be decoded.

Raises
------
NotImplementedError
    Any other mode (also "gray").
)doc";

// save_image checks the type before it calls imwrite, which is why a refused path leaves no file
// behind. Its OSError is built from the message alone, so errno is not set and callers cannot
// branch on it. An error that OpenCV raises itself, as for an extension it has no writer for,
// passes through as cv2.error instead.
constexpr const char *kSaveImageDoc = R"doc(save_image(path, image)
--

Write an image file with OpenCV ``imwrite``; the extension selects the format.

The path must be a ``str``: bytes and path objects are refused before anything is written. A write
that ``imwrite`` reports as failed raises instead of passing silently.

Parameters
----------
path : str
    Target path.
image : ndarray
    Image to write.

Raises
------
AssertionError
    ``path`` is not a ``str``; nothing is written. Skipped under ``python -O``.
OSError
    ``imwrite`` reported that it could not write the file; the message names the path.
)doc";

// A row is drawn for a list or for an array whose shape has four entries: 5 x 64 x 64 x 3 gives
// five panels, and a list may mix grey and colour images of different sizes. Anything else must
// have a shape and is drawn as one picture. The title lands on the last panel because pyplot
// titles the current axes, which after subplots are the ones made last. The call blocks until the
// window is closed, so it does not suit unattended runs.
constexpr const char *kShowImageDoc = R"doc(show_image(image, title=None)
--

Show one image, or a row of images, in a Matplotlib window (TkAgg backend).

The backend is set to TkAgg on every call. Images are drawn as they are: no channel reordering, so
B, G, R arrays appear with red and blue exchanged; grey ones get Matplotlib's default colour map.
Returns after the window has been closed.

Parameters
----------
image : ndarray or list of ndarray
    One image; or a list, or an N x H x W (x C) array, drawn as one row of N panels without axes.
title : str, optional
    Title over the single image, or over the last (rightmost) panel.
)doc";

// Only the number of dimensions is compared. Two grey images are joined as they are and stay grey,
// and two three-dimensional ones with 1 and 3 channels are not widened, so NumPy refuses them
// along axis 0 or 1. With a colour img0 of 100 x 200 x 3 and a grey img1 of 50 x 200, img1 becomes
// 50 x 200 x 3 and axis 0 gives 150 x 200 x 3.
constexpr const char *kConcatenateTwoImageDoc = R"doc(concatenate_two_image(img0, img1, axis)
--

Join two images along an axis, widening a grey one to three channels first.

When the two differ in their number of dimensions, ``img0`` is widened unless it has three, else
``img1`` is; widening repeats the samples along a new last axis three times.

Parameters
----------
img0, img1 : ndarray
    The images, ``img0`` first.
axis : int
    As in NumPy ``concatenate``: 0 stacks ``img1`` below, 1 places it to the right.

Returns
-------
ndarray
    New joined array (NumPy's errors when the other extents differ).

Example
-------
>>> concatenate_two_image(np.zeros((100, 200), np.uint8), np.zeros((100, 150, 3), np.uint8), 1).shape
(100, 350, 3)
)doc";

// Only the sizes go through int(); the start indices are used as given and must be valid slice
// bounds. Row 5 with height 10.9 takes rows 5 to 14. A negative start counts from the end only
// while start plus size stays negative: -10 with height 4 takes four rows, but -10 with height 10
// ends at index 0 and gives an empty window. Copy the result before changing it if the source must
// stay as it is.
constexpr const char *kCropImageDoc = R"doc(crop_image(image, row_id, column_id, height, width)
--

A window of an image, as a view that shares its samples.

The window holds ``height`` rows from ``row_id`` and ``width`` columns from ``column_id``. It is
cut at the image's edges as slicing cuts it, and writing into it changes ``image``.

Parameters
----------
image : ndarray
    The image.
row_id, column_id : int
    Top row and left column; negative values count from the end, as in slicing.
height, width : int or float
    Window size, converted with ``int()`` (a fraction is truncated toward zero).

Returns
-------
ndarray
    ``image[row_id:row_id + int(height), column_id:column_id + int(width)]``.
)doc";

// Heat-map overlay

constexpr const char *kOverlayHeatmapDoc = R"doc(overlay_heatmap_on_image(image, heatmap)
--

Blend a colour-coded heat map half and half into an image.

Both inputs are first stretched to 8 bits as ``uint8(x / (0.001 + max(x)) * 255)`` (truncating, so
the largest value becomes at most 254). A grey image is widened to three equal channels. The heat
map is blurred (13 x 13 Gaussian, sigma 11), inverted (255 - blur) and coloured with OpenCV's JET
map, so high scores come out blue and zero scores dark red.

Parameters
----------
image : ndarray
    H x W grey or H x W x 3 (B, G, R) image of any numeric type, samples >= 0.
heatmap : ndarray
    H x W scores of any numeric type, >= 0.

Returns
-------
ndarray
    New H x W x 3 uint8 image: ``addWeighted(colour_map, 0.5, image, 0.5, 0)``.

Raises
------
cv2.error
    From OpenCV when the sizes differ or the channels do not fit.

Example
-------
>>> out = overlay_heatmap_on_image(photo, scores)
>>> out.shape == photo.shape[:2] + (3,)
True
)doc";

// PaDiM distances

constexpr const char *kMahalanobisDistancesDoc = R"doc(mahalanobis_distances(emb, mean, cov_inv)
--

Mahalanobis distances of N embeddings at each of P positions.

At position p, each crop's distance is ``sqrt(max(d @ A @ d, 0))`` with ``d = emb[p, n] - mean[p]``
and ``A = cov_inv[p]``. Only the upper triangle of ``A`` is read (it must be symmetric), as
``sum_i d_i * (A_ii * d_i + 2 * sum_{j>i} A_ij * d_j)``: each row's term in float32, the terms
summed in float64. Positions are shared out over the CPUs this process may use, without the GIL.

Parameters
----------
emb : ndarray
    P x N x C float32, C-contiguous.
mean : ndarray
    P x C float32, C-contiguous.
cov_inv : ndarray
    P x C x C float32, C-contiguous, symmetric at each position; read in place, so a read-only
    memory map (or a slice of one) is fine.

Returns
-------
ndarray
    New P x N float32 array of distances.

Raises
------
TypeError
    When an argument is not a float32 ndarray.
ValueError
    When the dimensions or shapes do not fit together, or an array is not C-contiguous.

Example
-------
>>> dist = mahalanobis_distances(emb, mean, cov_inv)
>>> dist.shape == emb.shape[:2]
True
)doc";

}  // namespace korvane::image
