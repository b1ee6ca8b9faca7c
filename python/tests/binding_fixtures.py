"""Fixtures of the binding's tests, imported by the test modules that use them."""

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


# Python text defining testing_module(): zerlo._zerlo_testing, the binding's value conversions
# and the test suite's entries into the core, loaded from the extension's own shared object (the
# package never imports it). Child processes' code starts with it.
TESTING_MODULE = """
def testing_module():
    import importlib.machinery, importlib.util
    from zerlo import _zerlo
    name = "zerlo._zerlo_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, _zerlo.__file__)
    spec = importlib.util.spec_from_file_location(name, _zerlo.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
"""
exec(TESTING_MODULE)


@pytest.fixture(scope="session")
def conv():
    """zerlo._zerlo_testing (see TESTING_MODULE)."""
    return testing_module()  # noqa: F821 - defined by TESTING_MODULE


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


# Code that run_under_memory_limit() defines in its child: limit_address_space(extra) caps the
# address space at what the process holds plus `extra` bytes and returns a function that lifts
# the cap; print_memory_error(call, masked=False) runs `call` and prints "no error", or the repr
# of its MemoryError's text (every number as N when `masked`). Reads /proc/self/status.
MEMORY_LIMIT_HELPERS = r"""
import re
import resource


def limit_address_space(extra):
    with open("/proc/self/status") as f:
        held = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (held + extra, hard))
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def print_memory_error(call, masked=False):
    try:
        call()
        print("no error")
    except MemoryError as e:
        print(repr(re.sub(r"\d+", "N", str(e)) if masked else str(e)))
"""


def run_under_memory_limit(code, **env):
    """run_script() of `code` (dedented) after MEMORY_LIMIT_HELPERS."""
    return run_script(MEMORY_LIMIT_HELPERS + textwrap.dedent(code), **env)


# The mark of a test that uses run_under_memory_limit(): it runs on Linux only, and not under
# the sanitizers, which reserve more address space than such a limit allows.
NEEDS_ADDRESS_LIMIT = pytest.mark.skipif(
    sys.platform != "linux"
    or os.environ.get("ZERLO_SANITIZED") == "1"
    or "ASAN_OPTIONS" in os.environ,
    reason="an address-space limit needs Linux and no sanitizer",
)


def objects_under(root):
    """The paths of every file below `root`, relative to it, sorted."""
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs
    )
