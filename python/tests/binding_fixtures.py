"""Fixtures of the binding's tests, imported by the test modules that use them."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from zerlo import _zerlo


# The names a store's metadata file can have, one per format and compression.
META_FILES = {
    "zerlo.json",
    "zerlo.json.zst",
    "zerlo.json.lz4",
    "zerlo.msgpack",
    "zerlo.msgpack.zst",
    "zerlo.msgpack.lz4",
}


@pytest.fixture(scope="session")
def conv():
    """zerlo._zerlo_testing: the binding's value conversions, loaded from the module's own
    shared object (the package never imports it)."""
    name = "zerlo._zerlo_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, _zerlo.__file__)
    spec = importlib.util.spec_from_file_location(name, _zerlo.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def store(tmp_path):
    """A new store in tmp_path / "store"."""
    return _zerlo.Zerlo.create(tmp_path / "store")


def run_script(code, **env):
    """Runs `code` (dedented) in a new interpreter with the logging variables unset, NO_COLOR
    set and `env` added; returns the completed process with text output."""
    full = {k: v for k, v in os.environ.items() if k not in ("ZERLO_LOG", "SPDLOG_LEVEL")}
    full.update(NO_COLOR="1", **env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full,
        capture_output=True,
        text=True,
        timeout=120,
    )


def objects_under(root):
    """The paths of every file below `root`, relative to it, sorted."""
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs
    )
