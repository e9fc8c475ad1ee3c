#!/usr/bin/env bash
# Installs what the build needs, idempotently: Debian packages for the C++
# side, a project virtual environment for the Python side.
#   scripts/setup.sh          what building and running the library needs
#   scripts/setup.sh test     that, plus the packages only the tests and the
#                             benchmarks use (the exchange libraries among them)
# Each group is installed once; a later call installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ make libtbb-dev libopenblas-dev liblapacke-dev libfftw3-dev
  libboost-dev nlohmann-json3-dev libfmt-dev libsleef-dev libhwy-dev)
# The build tools and NumPy, whose headers the extension is built against.
PIP_BUILD=(numpy scikit-build-core cmake ninja)
# Only the tests and the benchmarks import these.
PIP_TEST=(pytest hypothesis mpmath safetensors pandas jax jaxlib "torch==2.13.0")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

VENV=.venv
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
fi

# pip_group NAME PACKAGE...: installs the group unless the stamp says the same
# list is in already.
pip_group() {
  local name=$1; shift
  local stamp="$VENV/.zorva-setup-$name" want="$*"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing the $name packages into $VENV"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$@"
    echo "$want" > "$stamp"
  fi
}

pip_group build "${PIP_BUILD[@]}"
if [ "${1:-}" = test ]; then
  pip_group test "${PIP_TEST[@]}"
fi
