"""Settings shared by the whole suite."""

import os

# Keep Matplotlib off any real display unless a test starts its own.
os.environ.setdefault("MPLBACKEND", "Agg")
