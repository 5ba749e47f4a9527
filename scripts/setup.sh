#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Safe to run again: packages already present are left alone.
#   --clang  also clang and its sanitizer and libFuzzer runtimes, for the clang
#            builds (scripts/check_clang.sh, the fuzzers; see the README)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  libopencv-dev libopencv-contrib-dev
  libceres-dev libeigen3-dev
  libyaml-cpp-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  libabsl-dev libapriltag-dev
  libboost-dev libboost-math-dev
  zlib1g-dev liblodepng-dev libnanoflann-dev
  ffmpeg
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

for argument in "$@"; do
  case "$argument" in
    --clang) PACKAGES+=(clang libclang-rt-dev) ;;
    *)
      echo "setup: unknown option $argument (known: --clang)" >&2
      exit 2
      ;;
  esac
done

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: apt-get not found; this script installs Debian packages and needs a Debian 12 system." >&2
  exit 1
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "setup: installing ${missing[*]} needs root; run as root or install sudo." >&2
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
