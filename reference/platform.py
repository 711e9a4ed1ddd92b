"""What this platform's Python has. torch, torchvision and efficientnet_pytorch have no build for
32-bit ARM on the registries or in Debian, so on such a board the tests that need them skip, all with
the one reason below; everywhere else they run."""

import importlib.util

import pytest

TORCH_STACK = ("torch", "torchvision", "efficientnet_pytorch")


def _absent(name):
    try:
        return importlib.util.find_spec(name) is None
    except ImportError:
        return True


MISSING = tuple(name for name in TORCH_STACK if _absent(name))
NEEDS_TORCH = "needs torch, torchvision and efficientnet_pytorch, which are not installed on this platform"

# Marks a test or a parameter that needs them.
needs_torch = pytest.mark.skipif(bool(MISSING), reason=NEEDS_TORCH)


def require_torch_stack():
    """At the top of a test module (or a conftest) whose imports need them: skips it as a whole."""
    if MISSING:
        pytest.skip(NEEDS_TORCH, allow_module_level=True)
