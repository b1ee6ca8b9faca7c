"""Fixtures: obstore store handles on three backends (memory, local directory, S3 on moto)."""

import uuid

import pytest

obstore_store = pytest.importorskip("obstore.store")

S3_REGION = "us-east-1"
S3_KEY = "testing"


@pytest.fixture(scope="session")
def moto_endpoint():
    """An S3 endpoint served by moto on 127.0.0.1 (a free port) for the whole session."""
    server_module = pytest.importorskip("moto.server")
    server = server_module.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


def s3_store(endpoint, bucket, prefix=None):
    """An obstore S3Store on the moto endpoint."""
    return obstore_store.S3Store(
        bucket,
        prefix=prefix,
        endpoint=endpoint,
        region=S3_REGION,
        access_key_id=S3_KEY,
        secret_access_key=S3_KEY,
        client_options={"allow_http": True},
    )


@pytest.fixture
def s3_bucket(moto_endpoint):
    """A new, empty bucket on the moto server; its name."""
    boto3 = pytest.importorskip("boto3")
    name = f"zerlo-{uuid.uuid4().hex[:16]}"
    client = boto3.client(
        "s3",
        endpoint_url=moto_endpoint,
        region_name=S3_REGION,
        aws_access_key_id=S3_KEY,
        aws_secret_access_key=S3_KEY,
    )
    client.create_bucket(Bucket=name)
    return name


@pytest.fixture
def memory_backend():
    """Makes handles on one shared obstore MemoryStore (it takes no prefix)."""
    store = obstore_store.MemoryStore()
    return lambda prefix=None: store if prefix is None else None


@pytest.fixture
def local_backend(tmp_path):
    """Makes obstore LocalStore handles on tmp_path, or on a sub-directory for a prefix."""

    def make(prefix=None):
        root = tmp_path if prefix is None else tmp_path / prefix
        return obstore_store.LocalStore(root, mkdir=True)

    return make


@pytest.fixture
def s3_backend(moto_endpoint, s3_bucket):
    """Makes obstore S3Store handles on a new bucket of the moto server, optionally prefixed."""
    return lambda prefix=None: s3_store(moto_endpoint, s3_bucket, prefix)


@pytest.fixture(params=["memory", "local", "s3"])
def backend(request):
    """Each backend in turn: a function making a new handle on the same storage each call
    (for memory, the same handle), optionally scoped to a prefix (None where unsupported)."""
    return request.getfixturevalue(f"{request.param}_backend")


@pytest.fixture
def obstore_handle(backend):
    """One obstore store handle on each backend in turn."""
    return backend()
