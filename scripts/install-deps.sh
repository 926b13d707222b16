#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the fuzzers need, when any is missing:
# GStreamer's tools and good plug-ins and tshark for the interoperation tests among them.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libspdlog-dev libfmt-dev libibverbs-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev iproute2
          gstreamer1.0-tools gstreamer1.0-plugins-good tshark ffmpeg)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
