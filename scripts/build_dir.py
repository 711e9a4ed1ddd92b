"""Prints the build folder that `pip install .` uses on this interpreter (pyproject's build-dir)."""

import pathlib
import sys
import sysconfig

tag = sysconfig.get_platform().replace("-", "_").replace(".", "_")
abi = f"cp{sys.version_info.major}{sys.version_info.minor}"
print(pathlib.Path(__file__).resolve().parent.parent / "build" / f"{abi}-{abi}-{tag}")
