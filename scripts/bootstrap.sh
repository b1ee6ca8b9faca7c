#!/usr/bin/env bash
# Installs what the build and the tests need, only where it is missing: the Debian -dev
# packages, Python's venv module and headers, clang with its sanitizer and libFuzzer runtimes
# (scripts/fuzz.sh), mkfs.btrfs and mkfs.xfs for the tests that mount those file systems, then a
# virtual environment at .venv with the pinned Python tools. apt needs root or sudo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

debs=(g++ pkg-config python3-venv python3-dev libzstd-dev liblz4-dev nlohmann-json3-dev
      libspdlog-dev libgtest-dev libbenchmark-dev clang libclang-rt-dev btrfs-progs xfsprogs)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.requirements.sha
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "bootstrap: installing Python tools into .venv" >&2
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" >"$stamp"
fi
