"""Every ```python block of README.md and docs/*.md runs as written: each one, alone, as a program
in a fresh empty directory, with this interpreter and this test run's environment, exits 0, and
prints what its comments say it prints.

What a block says it prints, line for line (a line compared without its trailing spaces, a
comment's text without its "#" and the one space after it):
- `print(x)  # text`: "text" is a line that print writes;
- a line holding a print(...) call with no comment of its own, followed at once by lines that are
  only comments: those comments' texts are the lines that print writes, one comment line for each
  printed line (a NumPy array's rows, or each round of a loop around the print, in order).
An explanation therefore never shares a print's line: it goes on a line of its own, before the
print. The lines a block says it prints must appear in its output in the block's order; output
between them that no comment names (another print's, a warning's) is passed over. So a print
inside a loop whose comment is on its own line names one of its lines, the first as a rule, and
one followed by comment lines names every round's.
"""

import io
import os
import pathlib
import re
import subprocess
import sys
import tokenize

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


def comment_text(comment):
    """The text of the comment `comment` ("# text" or "#text")."""
    text = comment[1:]
    return (text[1:] if text.startswith(" ") else text).rstrip()


def printed_lines(code):
    """The lines the block `code` says it prints, in its order (see the top of this file)."""
    expected = []
    lines = code.splitlines()
    tokens = list(tokenize.generate_tokens(io.StringIO(code).readline))
    statement = []  # the tokens of the logical line read so far
    for token in tokens:
        if token.type in (tokenize.NEWLINE, tokenize.NL) and not statement:
            continue
        if token.type == tokenize.COMMENT and not statement:
            continue  # a comment line of its own, read below where it follows a print
        if token.type == tokenize.NEWLINE:
            names = [t for t in statement if t.type not in (tokenize.INDENT, tokenize.DEDENT)]
            is_print = (len(names) >= 2 and names[0].string == "print" and
                        names[1].string == "(")
            comment = next((t for t in statement if t.type == tokenize.COMMENT), None)
            if is_print and comment is not None:
                expected.append(comment_text(comment.string))
            elif is_print:
                following = token.end[0]  # the index of the next line, counted from 0
                while following < len(lines) and lines[following].lstrip().startswith("#"):
                    expected.append(comment_text(lines[following].lstrip()))
                    following += 1
            statement = []
            continue
        if token.type in (tokenize.INDENT, tokenize.DEDENT, tokenize.ENDMARKER):
            continue
        statement.append(token)
    return expected


def unprinted(expected, output):
    """The first line of `expected` that `output` does not print in that order (after the lines
    before it); None where it prints every one."""
    printed = iter(line.rstrip() for line in output.splitlines())
    for line in expected:
        if not any(line == candidate for candidate in printed):
            return line
    return None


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
    missing = unprinted(printed_lines(code), result.stdout)
    assert missing is None, f"the example does not print {missing!r}\n--- stdout\n{result.stdout}"
