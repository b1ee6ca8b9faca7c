#!/usr/bin/env bash
# Sets up the machine (scripts/bootstrap.sh), installs the package into .venv and runs
# examples/demo.py.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/bootstrap.sh
.venv/bin/python -m pip install -q --no-build-isolation -C cmake.define.ZERLO_PYTHON_TESTING=OFF .
.venv/bin/python examples/demo.py
