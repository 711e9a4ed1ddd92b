"""Fixtures of the line segment detector tests."""

import tempfile

import pytest


@pytest.fixture
def result_dir(tmp_path, monkeypatch):
    """Sends NamedTemporaryFile (and so every result file) into an empty folder of its own."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder
