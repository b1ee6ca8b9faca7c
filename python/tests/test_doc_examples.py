"""Every ```python block of README.md and docs/*.md runs as written: each one, alone, as a program
in a fresh empty directory, with this interpreter and this test run's environment, exits 0."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([\w+-]*)")


def doc_files():
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def python_blocks(path):
    """(line of the opening fence, code) of each ```python block of the file."""
    blocks = []
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, language = opening.groups()
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        i += 1  # the closing fence
        if language == "python":
            blocks.append((start, "\n".join(body) + "\n"))
    return blocks


def cases():
    for path in doc_files():
        for line, code in python_blocks(path):
            name = f"{path.relative_to(ROOT)}:{line}"
            yield pytest.param(code, id=name)


def test_the_docs_hold_examples():
    assert any(python_blocks(path) for path in doc_files())


@pytest.mark.parametrize("code", list(cases()))
def test_example_runs(code, tmp_path, tmp_path_factory):
    # Written to a file of its own directory, not passed with -c, so that a block may start
    # processes with "spawn"; the block runs in tmp_path, empty.
    script = tmp_path_factory.mktemp("example") / "example.py"
    script.write_text(code, encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=dict(os.environ),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (
        f"exit {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
