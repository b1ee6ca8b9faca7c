"""An S3 server (moto) on 127.0.0.1 that counts the requests it serves.

Run as a child process of the benchmark: it prints "PORT <n>" on stdout once it listens,
and stops when its standard input closes (the benchmark exited) or after --max-seconds.
Two paths of its own answer before moto sees the request:

    GET  /__counts__   JSON: {"requests": {METHOD: n}, "body_bytes": {METHOD: n},
                              "replies": {"METHOD STATUS": n}}
    POST /__reset__    sets every count back to zero

Only loopback is served; the counts cover every request moto answers.
"""

import argparse
import json
import logging
import os
import sys
import threading
from collections import Counter

from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import make_server

COUNTS_PATH = "/__counts__"
RESET_PATH = "/__reset__"


class CountingApp:
    """WSGI middleware: counts the requests and their body bytes by method, and the replies
    by method and status."""

    def __init__(self, app):
        self._app = app
        self._lock = threading.Lock()
        self._requests = Counter()
        self._body_bytes = Counter()
        self._replies = Counter()

    def __call__(self, environ, start_response):
        path = environ.get("PATH_INFO", "")
        if path == COUNTS_PATH:
            with self._lock:
                body = json.dumps({"requests": dict(self._requests),
                                   "body_bytes": dict(self._body_bytes),
                                   "replies": dict(self._replies)}).encode()
            start_response("200 OK", [("Content-Type", "application/json"),
                                      ("Content-Length", str(len(body)))])
            return [body]
        if path == RESET_PATH:
            with self._lock:
                self._requests.clear()
                self._body_bytes.clear()
                self._replies.clear()
            start_response("204 No Content", [])
            return [b""]
        method = environ.get("REQUEST_METHOD", "?")
        length = environ.get("CONTENT_LENGTH")
        with self._lock:
            self._requests[method] += 1
            self._body_bytes[method] += int(length or 0)
        if not length:  # a chunked body: count what the server reads of it
            environ["wsgi.input"] = _CountingInput(environ["wsgi.input"], self, method)

        def counting_start_response(status, headers, *rest):
            with self._lock:
                self._replies[f"{method} {status.split()[0]}"] += 1
            return start_response(status, headers, *rest)

        return self._app(environ, counting_start_response)

    def add_body_bytes(self, method, n):
        with self._lock:
            self._body_bytes[method] += n


class _CountingInput:
    """A request body stream that reports the bytes read from it (chunked bodies included)."""

    def __init__(self, stream, app, method):
        self._stream = stream
        self._app = app
        self._method = method

    def read(self, *args):
        data = self._stream.read(*args)
        self._app.add_body_bytes(self._method, len(data))
        return data

    def readline(self, *args):
        data = self._stream.readline(*args)
        self._app.add_body_bytes(self._method, len(data))
        return data

    def __iter__(self):
        for line in self._stream:
            self._app.add_body_bytes(self._method, len(line))
            yield line

    def __getattr__(self, name):
        return getattr(self._stream, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-seconds", type=float, default=4 * 3600)
    args = parser.parse_args()

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no line per request
    app = CountingApp(DomainDispatcherApplication(create_backend_app))
    server = make_server("127.0.0.1", 0, app, threaded=True)
    print(f"PORT {server.server_address[1]}", flush=True)

    def stop_when_parent_goes():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    timer = threading.Timer(args.max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()
