"""Module start-up, init_tracing and log_chunk_event, each run in a fresh interpreter."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

STAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ")
ANSI = "\x1b["
ANSI_CODE = re.compile(r"\x1b\[[0-9;]*m")
FIVE = ["Zerlo", "DatasetView", "init_tracing", "log_chunk_event", "__version__"]


def run(code, **env):
    """Runs `code` in a new interpreter; keyword arguments set (str) or unset (None) variables.

    Logging variables are unset and NO_COLOR is "1" unless given. Returns (stdout, stderr lines
    without their timestamps and colour codes, raw stderr).
    """
    full = {k: v for k, v in os.environ.items() if k not in ("ZERLO_LOG", "SPDLOG_LEVEL")}
    full["NO_COLOR"] = "1"
    for key, value in env.items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    lines = []
    for line in ANSI_CODE.sub("", proc.stderr).splitlines():
        match = STAMP.match(line)
        assert match, f"line without timestamp: {line!r}"
        lines.append(line[match.end():])
    return proc.stdout, lines, proc.stderr


CHUNK = "DEBUG zerlo_python::xarray: chunk event"


def test_no_environment_installs_nothing_and_init_tracing_defaults_to_info():
    out, lines, _ = run(
        """
        import os
        from zerlo import _zerlo
        _zerlo.log_chunk_event("write", "temp", 12)
        print(_zerlo.init_tracing())
        _zerlo.log_chunk_event("write", "temp", 13)
        """
    )
    assert out == "None\n"
    assert lines == []


def test_init_tracing_without_filter_rereads_the_environment():
    _, lines, _ = run(
        """
        import os
        from zerlo import _zerlo
        _zerlo.log_chunk_event("before", "v", 1)
        os.environ["ZERLO_LOG"] = "zerlo=loud"
        os.environ["SPDLOG_LEVEL"] = "zerlo_python=debug"
        _zerlo.init_tracing(None)
        _zerlo.log_chunk_event("after", "v", 2)
        """
    )
    assert lines == [f'{CHUNK} event="after" var="v" elapsed_us=2']


@pytest.mark.parametrize(
    "zerlo_log, spdlog_level, shown",
    [
        ("zerlo_python=debug", None, True),
        ("info,zerlo_python::xarray=debug", "off", True),
        ("zerlo=debug", None, True),
        ("debug,zerlo_python=info", None, False),
        ("info", "debug", False),
        ("zerlo=loud", "zerlo_python=debug", True),
        (None, "zerlo_python=debug", True),
        ("zerlo=loud", "a=b=c", False),
        ("", "debug", False),
    ],
)
def test_import_reads_zerlo_log_then_spdlog_level(zerlo_log, spdlog_level, shown):
    _, lines, _ = run(
        """
        from zerlo import _zerlo
        _zerlo.log_chunk_event("write", "temp", 12)
        """,
        ZERLO_LOG=zerlo_log,
        SPDLOG_LEVEL=spdlog_level,
    )
    assert lines == ([f'{CHUNK} event="write" var="temp" elapsed_us=12'] if shown else [])


def test_first_subscriber_stays_in_force():
    out, lines, _ = run(
        """
        from zerlo import _zerlo
        print(_zerlo.init_tracing("off"))
        print(_zerlo.init_tracing())
        _zerlo.log_chunk_event("write", "temp", 5)
        """,
        ZERLO_LOG="zerlo_python=debug",
    )
    assert out == "None\nNone\n"
    assert lines == [f'{CHUNK} event="write" var="temp" elapsed_us=5']


def test_explicit_filter_ignores_the_environment():
    _, lines, _ = run(
        """
        from zerlo import _zerlo
        _zerlo.init_tracing(filter="zerlo_python=debug")
        _zerlo.log_chunk_event("write", "temp", 5)
        """,
        SPDLOG_LEVEL="zerlo=loud",
    )
    assert lines == [f'{CHUNK} event="write" var="temp" elapsed_us=5']


LEVEL_REASON = (
    'error parsing level filter: expected one of "off", "error", "warn", "info", "debug", '
    '"trace", or a number 0-5'
)


@pytest.mark.parametrize(
    "filter_text, reason",
    [
        ("zerlo=loud", LEVEL_REASON),
        ("info,zerlo::store=", LEVEL_REASON),
        ("a=b=c", "too many '=' in filter directive, expected 0 or 1"),
        ("zerlo store=debug", "invalid filter directive 'zerlo store=debug'"),
        ("a\x00b=debug", "invalid filter directive 'a\x00b=debug'"),
    ],
)
def test_init_tracing_refuses_a_filter_that_does_not_parse(filter_text, reason):
    out, lines, _ = run(
        f"""
        from zerlo import _zerlo
        try:
            _zerlo.init_tracing({filter_text!r})
        except ValueError as e:
            print(type(e).__name__, e.args)
        _zerlo.init_tracing("zerlo_python=debug")
        _zerlo.log_chunk_event("write", "temp", 1)
        """
    )
    assert out == f"ValueError {('invalid filter: ' + reason,)!r}\n"
    # Nothing was installed by the refused call.
    assert lines == [f'{CHUNK} event="write" var="temp" elapsed_us=1']


CALL_ERRORS = [
    ("init_tracing(5)", "TypeError", "argument 'filter': 'int' object cannot be converted to 'str'"),
    (
        "init_tracing('info', 'debug')",
        "TypeError",
        "init_tracing() takes from 0 to 1 positional arguments but 2 were given",
    ),
    ("init_tracing(level='info')", "TypeError", "init_tracing() got an unexpected keyword argument 'level'"),
    (
        "log_chunk_event('write')",
        "TypeError",
        "log_chunk_event() missing 2 required positional arguments: 'var' and 'elapsed_us'",
    ),
    (
        "log_chunk_event()",
        "TypeError",
        "log_chunk_event() missing 3 required positional arguments: 'event', 'var', and 'elapsed_us'",
    ),
    (
        "log_chunk_event('w', 'v', 1, event='x')",
        "TypeError",
        "log_chunk_event() got multiple values for argument 'event'",
    ),
    ("log_chunk_event(1, 'v', 1)", "TypeError", "argument 'event': 'int' object cannot be converted to 'str'"),
    ("log_chunk_event('w', b'v', 1)", "TypeError", "argument 'var': 'bytes' object cannot be converted to 'str'"),
    (
        "log_chunk_event('w', 'v', '12')",
        "TypeError",
        "argument 'elapsed_us': 'str' object cannot be interpreted as an integer",
    ),
    (
        "log_chunk_event('w', 'v', 1, chunks=1.5)",
        "TypeError",
        "argument 'chunks': 'float' object cannot be interpreted as an integer",
    ),
    ("log_chunk_event('w', 'v', -1)", "OverflowError", "can't convert negative int to unsigned"),
    ("log_chunk_event('w', 'v', 1, bytes=2**64)", "OverflowError", "int too big to convert"),
]


@pytest.mark.parametrize("call, kind, text", CALL_ERRORS)
def test_argument_errors(call, kind, text):
    # Conversions run before the level test, so they fail the same with or without logging.
    for zerlo_log in (None, "zerlo_python=debug"):
        out, lines, _ = run(
            f"""
            from zerlo import _zerlo
            try:
                _zerlo.{call}
            except Exception as e:
                print(type(e).__name__, e.args)
            """,
            ZERLO_LOG=zerlo_log,
        )
        assert out == f"{kind} {(text,)!r}\n"
        assert lines == []


def test_log_chunk_event_records_only_given_fields():
    _, lines, _ = run(
        """
        from zerlo import _zerlo
        _zerlo.log_chunk_event("write", "temp", 12)
        _zerlo.log_chunk_event("write", 'a "b"\\n', 0, 3, 4096)
        _zerlo.log_chunk_event(event="flush", var="x", elapsed_us=2**64 - 1, bytes=7, chunks=None)
        _zerlo.log_chunk_event("write", "temp", True, chunks=0)
        """,
        ZERLO_LOG="zerlo_python=debug",
    )
    assert lines == [
        f'{CHUNK} event="write" var="temp" elapsed_us=12',
        f'{CHUNK} event="write" var="a \\"b\\"\\n" elapsed_us=0 chunks=3 bytes=4096',
        f'{CHUNK} event="flush" var="x" elapsed_us=18446744073709551615 bytes=7',
        f'{CHUNK} event="write" var="temp" elapsed_us=1 chunks=0',
    ]


def test_lines_go_to_descriptor_2_not_sys_stderr():
    out, lines, _ = run(
        """
        import io, sys
        from zerlo import _zerlo
        captured = io.StringIO()
        sys.stderr = captured
        _zerlo.log_chunk_event("write", "temp", 3)
        sys.stderr = sys.__stderr__
        print(repr(captured.getvalue()))
        """,
        ZERLO_LOG="zerlo_python=debug",
    )
    assert out == "''\n"
    assert lines == [f'{CHUNK} event="write" var="temp" elapsed_us=3']


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_colour_codes_follow_no_color(no_color, coloured):
    _, lines, raw = run(
        """
        from zerlo import _zerlo
        _zerlo.log_chunk_event("write", "temp", 3)
        """,
        ZERLO_LOG="zerlo_python=debug",
        NO_COLOR=no_color,
    )
    assert (ANSI in raw) == coloured
    assert lines == [f'{CHUNK} event="write" var="temp" elapsed_us=3']


def test_module_attributes_and_signatures():
    out, _, _ = run(
        """
        import inspect, threading
        import zerlo
        from zerlo import _zerlo
        print(_zerlo.__all__)
        print(zerlo.__all__ == _zerlo.__all__, zerlo.__version__, _zerlo.__version__)
        print(repr(_zerlo.__doc__), _zerlo.__name__)
        for f in (zerlo.init_tracing, zerlo.log_chunk_event):
            print(f.__name__, f.__module__, inspect.signature(f))
        """
    )
    lines = out.splitlines()
    names = eval(lines[0])
    # The module adds its names in this order; the classes come with the store.
    assert names == [n for n in FIVE if n in names]
    assert names[-3:] == ["init_tracing", "log_chunk_event", "__version__"]
    assert lines[1:] == [
        "True 0.13.1 0.13.1",
        "'' zerlo._zerlo",
        "init_tracing zerlo._zerlo (filter=None)",
        "log_chunk_event zerlo._zerlo (event, var, elapsed_us, chunks=None, bytes=None)",
    ]


def test_docstrings_start_with_the_text_signature():
    out, _, _ = run(
        """
        from zerlo import _zerlo
        print(repr(_zerlo.init_tracing.__doc__))
        print(repr(_zerlo.log_chunk_event.__doc__))
        """
    )
    init_doc, chunk_doc = (eval(line) for line in out.splitlines())
    assert "regardless of the ZERLO_LOG" in init_doc and "None reads them again" in init_doc
    assert '"zerlo_python::xarray" is enabled at debug level' in chunk_doc
    assert 'ZERLO_LOG set to "zerlo_python=debug"' in chunk_doc


def test_import_starts_no_thread():
    out, _, _ = run(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        from zerlo import _zerlo
        _zerlo.init_tracing("debug")
        _zerlo.log_chunk_event("write", "temp", 1)
        print(before, len(os.listdir("/proc/self/task")))
        """,
    )
    before, after = out.split()
    assert before == after
