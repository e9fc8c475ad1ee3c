#!/usr/bin/env bash
# Installs what the build and the tests need, idempotently: Debian packages
# for the C++ side, a project virtual environment for the Python side.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ make libtbb-dev libopenblas-dev liblapacke-dev libfftw3-dev
  libboost-dev nlohmann-json3-dev libfmt-dev libsleef-dev libhwy-dev)
PIP_PACKAGES=(numpy pytest hypothesis mpmath scikit-build-core cmake ninja safetensors pandas jax jaxlib "torch==2.13.0")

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
fi
stamp="$VENV/.zorva-setup"
want="${PIP_PACKAGES[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q "${PIP_PACKAGES[@]}"
  echo "$want" > "$stamp"
fi
