"""Synthetic inspection photographs: printed tags with four corner markers, some turned, some with
defects, and the YOLO-format annotation lines of the defects.

A photograph is 640 x 640 grey. Each tag is a light card with a printed pattern and a dark round
marker near each corner; the markers are what a corner-keypoint detector finds. Defects come in two
strengths: plain ones (scratches, spots, a missing column of print) that any working model finds,
and subtle ones (thin faint scratches, small low-contrast spots, a small patch of print gone) that
tell models apart. Each defect gets one annotation line ``"<class id> <cx> <cy> <w> <h>"`` with its
box normalised by the photograph's size. Each scene also keeps the same photograph without its
defects (`clean`), so that a defect's exact extent in any warp of the photograph is where the two
warps differ.
"""

from dataclasses import dataclass, field

import cv2
import numpy as np

SIZE = 640
# Class-name table of the annotation lines, as PointScan takes it.
CLASS_NAMES = {"names": {0: "OK", 1: "scratch", 2: "spot", 3: "missing_print", 4: "faint_scratch",
                         5: "faint_spot", 6: "partial_print"}}
DEFECTS = ("scratch", "spot", "missing_print", "faint_scratch", "faint_spot", "partial_print")
TAG_W, TAG_H = 150, 110
MARKER_RADIUS = 6
MARKER_INSET = 11
# Least distance between two tags, and between their upright boxes: a detector's box of one tag
# (which reaches a few pixels beyond the card) then never holds a marker of another, as on a line
# where tags lie apart.
GAP = 12


@dataclass
class Tag:
    corners: np.ndarray            # 4 x 2 float, TL, TR, BR, BL in photograph pixels
    markers: np.ndarray            # 4 x 2 float, marker centres in photograph pixels, same order
    defect: str | None = None
    defect_box: tuple | None = None  # (x0, y0, x1, y1) in photograph pixels


@dataclass
class Scene:
    photo: np.ndarray
    clean: np.ndarray = None    # the same photograph without the defects
    tags: list = field(default_factory=list)
    labels: list = field(default_factory=list)  # annotation lines


def _tag_face(w, h, shift=(0.0, 0.0)):
    """The printed face of a tag, in its own upright frame: light card, dark print, corner markers.
    Every tag of a production run carries the same print, laid down `shift` pixels off its place
    (the printer's registration wanders a little from tag to tag)."""
    rng = np.random.default_rng(7)
    ink = np.zeros((h, w), np.uint8)  # how much of each pixel the print covers, as 0..255
    x = 22
    while x < w - 26:
        bar = int(rng.integers(2, 6))
        cv2.rectangle(ink, (x, 24), (x + bar, h - 34), 255, -1)
        x += bar + int(rng.integers(3, 7))
    cv2.rectangle(ink, (22, h - 26), (w // 2, h - 20), 220, -1)
    if shift != (0.0, 0.0):
        ink = cv2.warpAffine(ink, np.float32([[1, 0, shift[0]], [0, 1, shift[1]]]), (w, h),
                             flags=cv2.INTER_LINEAR)
    face = np.round(222 - (222 - 40) * (ink.astype(np.float32) / 255)).astype(np.uint8)
    for cx, cy in _marker_centres(w, h):
        cv2.circle(face, (cx, cy), MARKER_RADIUS, 15, -1, cv2.LINE_AA)
    return face


def _marker_centres(w, h):
    i = MARKER_INSET
    return [(i, i), (w - 1 - i, i), (w - 1 - i, h - 1 - i), (i, h - 1 - i)]


def _faint(face, draw, contrast):
    """Lightens or darkens the face by `contrast` grey levels where `draw` paints an anti-aliased
    shape, so that the defect is as faint over the print as over the bare card."""
    paint = np.zeros(face.shape, np.uint8)
    draw(paint)
    shifted = face + contrast * (paint.astype(np.float32) / 255.0)
    face[:] = np.clip(np.round(shifted), 0, 255).astype(np.uint8)


def _add_defect(rng, face, kind):
    """Draws one defect into the face; returns its box (x0, y0, x1, y1) in face pixels."""
    h, w = face.shape
    if kind in ("scratch", "faint_scratch"):
        x0, y0 = int(rng.integers(25, w // 2)), int(rng.integers(25, h // 2))
        x1, y1 = x0 + int(rng.integers(25, w // 2 - 10)), y0 + int(rng.integers(10, h // 2 - 10))
        if kind == "scratch":
            cv2.line(face, (x0, y0), (x1, y1), 255 if rng.random() < 0.5 else 0, 2, cv2.LINE_AA)
            return x0 - 2, y0 - 2, x1 + 2, y1 + 2
        contrast = float(rng.uniform(18, 32)) * (1 if rng.random() < 0.5 else -1)
        _faint(face, lambda m: cv2.line(m, (x0, y0), (x1, y1), 255, 1, cv2.LINE_AA), contrast)
        return x0 - 1, y0 - 1, x1 + 1, y1 + 1
    if kind == "spot":
        r = int(rng.integers(6, 10))
        cx, cy = int(rng.integers(30, w - 30)), int(rng.integers(30, h - 30))
        # A stain shows against what it lies on: light over the print, dark over the bare card.
        under = float(face[cy - r:cy + r, cx - r:cx + r].mean())
        cv2.circle(face, (cx, cy), r, 190 if under < 150 else 90, -1, cv2.LINE_AA)
        return cx - r, cy - r, cx + r, cy + r
    if kind == "faint_spot":
        r = int(rng.integers(3, 6))
        cx, cy = int(rng.integers(30, w - 30)), int(rng.integers(30, h - 30))
        under = float(face[cy - r:cy + r, cx - r:cx + r].mean())
        contrast = float(rng.uniform(20, 35)) * (1 if under < 150 else -1)
        _faint(face, lambda m: cv2.circle(m, (cx, cy), r, 255, -1, cv2.LINE_AA), contrast)
        return cx - r, cy - r, cx + r, cy + r
    if kind == "partial_print":
        # A small patch of the bars gone; placed where it takes print away, not over bare card.
        for _ in range(50):
            pw, ph = int(rng.integers(4, 9)), int(rng.integers(5, 11))
            x0, y0 = int(rng.integers(22, w - 26 - pw)), int(rng.integers(24, h - 34 - ph))
            if (face[y0:y0 + ph, x0:x0 + pw] < 150).mean() > 0.3:
                break
        face[y0:y0 + ph, x0:x0 + pw] = 222
        return x0, y0, x0 + pw, y0 + ph
    x0, y0 = int(rng.integers(24, w // 2)), 24
    x1, y1 = x0 + int(rng.integers(18, 30)), int(rng.integers(h // 2, h - 34))
    face[y0:y1, x0:x1] = 222
    return x0, y0, x1, y1


def _nearer_than(gap, a, b):
    """Whether upright boxes a and b, each (x0, y0, x1, y1), come nearer than `gap` on both axes."""
    return a[0] < b[2] + gap and b[0] < a[2] + gap and a[1] < b[3] + gap and b[1] < a[3] + gap


def make_scene(seed, n_tags=4, defect_rate=0.35, max_turn=25.0):
    """One photograph with up to `n_tags` tags that stand apart, as do their upright boxes."""
    rng = np.random.default_rng(seed)
    # Defects and each tag's look (print registration, lighting, focus) draw from generators of
    # their own, so that where tags lie does not depend on them.
    defect_rng = np.random.default_rng([seed, 1])
    look_rng = np.random.default_rng([seed, 2])
    ramp = np.linspace(-12, 12, SIZE)[None, :] + np.linspace(-8, 8, SIZE)[:, None]
    photo = np.clip(75 + ramp + rng.normal(0, 3, (SIZE, SIZE)), 0, 255).astype(np.uint8)
    scene = Scene(photo, photo.copy())
    occupied = np.zeros((SIZE, SIZE), np.uint8)
    boxes = []  # upright boxes (x0, y0, x1, y1) of the tags placed so far
    for _ in range(n_tags * 20):
        if len(scene.tags) == n_tags:
            break
        w, h = TAG_W + int(rng.integers(-3, 4)), TAG_H + int(rng.integers(-3, 4))
        angle = float(rng.uniform(-max_turn, max_turn)) if rng.random() < 0.6 else 0.0
        centre = rng.uniform(110, SIZE - 110, 2)
        rot = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
        rot[:, 2] += centre - (w / 2, h / 2)
        local = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
        corners = cv2.transform(local[None], rot)[0]
        footprint = np.zeros_like(occupied)
        cv2.fillConvexPoly(footprint, np.int32(np.round(corners)), 1)
        grown = cv2.dilate(footprint, np.ones((2 * GAP + 1, 2 * GAP + 1), np.uint8))
        if (grown & occupied).any() or corners.min() < 8 or corners.max() > SIZE - 8:
            continue
        # Turned tags can stand apart and still have upright boxes that meet, so that one tag's box
        # holds the other's corner marker; the boxes must keep the gap too.
        upright = (*corners.min(axis=0), *corners.max(axis=0))
        if any(_nearer_than(GAP, upright, other) for other in boxes):
            continue
        boxes.append(upright)
        occupied |= footprint
        clean = _tag_face(w, h, tuple(look_rng.uniform(-0.7, 0.7, 2)))
        gain, offset, blur = look_rng.uniform(0.88, 1.08), look_rng.uniform(-10, 10), look_rng.uniform(0.5, 1.0)
        face = clean.copy()
        defect = (DEFECTS[int(defect_rng.integers(len(DEFECTS)))]
                  if defect_rng.random() < defect_rate else None)
        markers = cv2.transform(np.float32(_marker_centres(w, h))[None], rot)[0]
        tag = Tag(corners=corners.astype(np.float64), markers=markers.astype(np.float64),
                  defect=defect)
        if defect:
            x0, y0, x1, y1 = _add_defect(defect_rng, face, defect)
            box = cv2.transform(np.float32([[x0, y0], [x1, y0], [x1, y1], [x0, y1]])[None], rot)[0]
            tag.defect_box = (*box.min(axis=0), *box.max(axis=0))
            bx0, by0, bx1, by1 = tag.defect_box
            cls = [k for k, v in CLASS_NAMES["names"].items() if v == defect][0]
            scene.labels.append(f"{cls} {(bx0 + bx1) / 2 / SIZE:.6f} {(by0 + by1) / 2 / SIZE:.6f} "
                                f"{(bx1 - bx0) / SIZE:.6f} {(by1 - by0) / SIZE:.6f}")
        inside = cv2.warpAffine(np.full((h, w), 255, np.uint8), rot, (SIZE, SIZE), borderValue=0)
        alpha = cv2.GaussianBlur(inside.astype(np.float32) / 255.0, (0, 0), blur)
        for target, card in ((photo, face), (scene.clean, clean)):
            lit = np.clip(card.astype(np.float32) * gain + offset, 0, 255)
            warped = cv2.GaussianBlur(cv2.warpAffine(lit, rot, (SIZE, SIZE), flags=cv2.INTER_LINEAR,
                                                     borderValue=0), (0, 0), blur)
            # The warp's zero border makes `warped` a premultiplied layer: it fades out with alpha.
            target[:] = np.clip(warped + (1 - alpha) * target, 0, 255)
        scene.tags.append(tag)
    # Sensor noise over the whole frame, the same in both photographs.
    grain = rng.normal(0, 3.0, (SIZE, SIZE))
    for target in (photo, scene.clean):
        target[:] = np.clip(np.round(target + grain), 0, 255)
    return scene
