"""korvane: visual inspection with anomaly detection.

The work is done by three extension modules, imported on demand:

- ``korvane.pointscan``: detect tags and corner keypoints, return perspective-rectified crops;
- ``korvane.anomfit``: train a PaDiM anomaly model and write its statistics file;
- ``korvane.image``: the shared image toolbox, with a native line segment detector.
"""

from importlib.metadata import version as _version

__version__ = _version("korvane")  # written once, in pyproject.toml
