"""Fixtures of the binding's tests, imported by the test modules that use them."""

import importlib.machinery
import importlib.util

import pytest

from zerlo import _zerlo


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
