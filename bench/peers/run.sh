#!/usr/bin/env bash
# Runs the peer benchmark in its own environment, bench/peers/.venv: makes it when missing,
# installs the pinned peers of requirements.txt when they changed, builds and installs zerlo
# from this repository into it, then runs peer_bench.py with the arguments given, e.g.
#   bench/peers/run.sh --quick
#   bench/peers/run.sh --bench B1,B2 --n 500
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

"$root/scripts/bootstrap.sh"  # the Debian packages that the build of zerlo needs

venv="$here/.venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
stamp="$venv/.requirements.sha"
want="$(sha256sum "$here/requirements.txt" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "peer bench: installing the pinned peers into $venv" >&2
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$here/requirements.txt"
  echo "$want" >"$stamp"
fi

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
echo "peer bench: building zerlo into $venv" >&2
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
  -C build-dir="$root/build/peer-bench/{wheel_tag}" "$root"

exec "$venv/bin/python" "$here/peer_bench.py" "$@"
