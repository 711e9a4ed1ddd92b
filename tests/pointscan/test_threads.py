"""PointScan objects with detectors of their own give, from several threads at once, what each
gives alone."""

import json
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from korvane.pointscan import PointScan
from reference.platform import needs_torch
from reference.pointscan import photo, tag


@needs_torch
def test_separate_scans_from_many_threads(hub_dir):
    scans, photos = [], []
    for i in range(5):
        scene = hub_dir / f"scene{i}.json"
        scene.write_text(json.dumps(tag(40 + 30 * i, 50, 240 + 30 * i, 260) + tag(300, 320 + 20 * i, 500, 560)))
        scans.append(PointScan(str(scene), device="cpu"))
        photos.append(photo(i))
    alone = [scan(photo) for scan, photo in zip(scans, photos)]
    assert all(len(crops) == 2 for crops, _, _ in alone)
    with ThreadPoolExecutor(len(scans)) as pool:
        for _ in range(3):
            futures = [pool.submit(scan, photo) for scan, photo in zip(scans, photos)]
            for f, want in zip(futures, alone):
                got = f.result()
                for a, b in zip(got[0] + got[1], want[0] + want[1]):
                    np.testing.assert_array_equal(a, b)
                assert got[2] == want[2]
