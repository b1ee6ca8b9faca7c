"""Fixtures: obstore store handles on memory, a local directory and S3 served by moto, and a
plain static web server."""

import uuid

import pytest

S3_REGION = "us-east-1"
S3_KEY = "testing"


def s3_store(endpoint, bucket, prefix=None):
    """An obstore S3Store on `bucket` of the S3 endpoint, optionally scoped to `prefix`."""
    from obstore.store import S3Store

    return S3Store(
        bucket,
        prefix=prefix,
        endpoint=endpoint,
        region=S3_REGION,
        access_key_id=S3_KEY,
        secret_access_key=S3_KEY,
        client_options={"allow_http": True},
    )


def http_store(url):
    """An obstore HTTPStore on `url` (plain http), with one quick retry."""
    import datetime

    from obstore.store import HTTPStore

    pause = datetime.timedelta(milliseconds=10)
    return HTTPStore.from_url(
        url,
        client_options={"allow_http": True, "timeout": "10s"},
        retry_config={
            "max_retries": 1,
            "backoff": {"init_backoff": pause, "max_backoff": pause, "base": 2},
            "retry_timeout": datetime.timedelta(seconds=10),
        },
    )


@pytest.fixture
def static_server(tmp_path):
    """A plain static web server (Python's http.server: no PROPFIND, no ranged reads) on
    127.0.0.1 serving tmp_path / "site"; yields its URL and the paths of the requests it got."""
    import functools
    import http.server
    import threading

    site = tmp_path / "site"
    site.mkdir()
    requests = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_request(self, code="-", size="-"):
            requests.append(f"{self.command} {self.path}")

        def log_message(self, format, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=str(site))
    )
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", site, requests
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture(scope="session")
def moto_endpoint():
    """The URL of an S3 server (moto) on 127.0.0.1, on a free port, for the whole session."""
    moto_server = pytest.importorskip("moto.server")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@pytest.fixture
def s3_client(moto_endpoint):
    """A boto3 S3 client of the moto server, for what obstore cannot do (buckets)."""
    boto3 = pytest.importorskip("boto3")
    return boto3.client(
        "s3",
        endpoint_url=moto_endpoint,
        region_name=S3_REGION,
        aws_access_key_id=S3_KEY,
        aws_secret_access_key=S3_KEY,
    )


@pytest.fixture
def s3_bucket(s3_client):
    """The name of a new, empty bucket on the moto server."""
    name = f"zerlo-{uuid.uuid4().hex[:16]}"
    s3_client.create_bucket(Bucket=name)
    return name


@pytest.fixture
def memory_store():
    """An empty obstore MemoryStore."""
    return pytest.importorskip("obstore.store").MemoryStore()


@pytest.fixture
def local_store(tmp_path):
    """An obstore LocalStore on tmp_path."""
    return pytest.importorskip("obstore.store").LocalStore(tmp_path)


# Python text defining through_obstore(path, **options): an obstore LocalStore on `path` whose
# directory the store cannot tell (its prefix is relative to a working directory left since,
# which holds no such directory), so that every request goes through obstore, for the tests of
# the obstore adaptor that use a LocalStore as an obstore backend.
THROUGH_OBSTORE = """
def through_obstore(path, **options):
    import os, tempfile
    from obstore.store import LocalStore
    path = os.path.abspath(path)
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        handle = LocalStore(os.path.basename(path), **options)
    finally:
        os.chdir(here)
    assert not os.path.exists(os.path.basename(path)), "the prefix names a directory here too"
    return handle
"""
exec(THROUGH_OBSTORE)


@pytest.fixture
def s3_bucket_store(moto_endpoint, s3_bucket):
    """An obstore S3Store on a new bucket of the moto server."""
    return s3_store(moto_endpoint, s3_bucket)


class Backend:
    """One storage location, and a way to make new obstore handles on it."""

    def __init__(self, name, make):
        self.name = name
        self._make = make

    def handle(self, prefix=None):
        """A new handle on the location, scoped to `prefix` when given."""
        return self._make(prefix)

    def paths(self):
        """The paths of every object at the location, sorted."""
        import obstore

        return sorted(meta["path"] for meta in obstore.list(self.handle()).collect())


@pytest.fixture(params=["memory", "local", "s3"])
def backend(request, tmp_path):
    """Each backend in turn. A MemoryStore takes no prefix: its handle is the store itself."""
    if request.param == "memory":
        store = request.getfixturevalue("memory_store")

        def make(prefix):
            if prefix is not None:
                pytest.skip("an obstore MemoryStore takes no prefix")
            return store

    elif request.param == "local":
        from obstore.store import LocalStore

        def make(prefix):
            return LocalStore(tmp_path if prefix is None else tmp_path / prefix, mkdir=True)

    else:
        endpoint = request.getfixturevalue("moto_endpoint")
        bucket = request.getfixturevalue("s3_bucket")

        def make(prefix):
            return s3_store(endpoint, bucket, prefix)

    return Backend(request.param, make)
