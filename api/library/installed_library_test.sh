#!/bin/bash
# Installs liborvandel from a build tree into a temporary prefix and checks
# it as a host would use it:
#   1. only the public interface is exported;
#   2. each public header compiles on its own with only the installed
#      headers on the include path (no private header is reachable);
#   3. a program outside the source tree builds with find_package(Orvandel)
#      and with pkg-config, and runs.
# Arguments: build directory, consumer source directory, C++ compiler, cmake.
set -euo pipefail
build_dir=$1
consumer_dir=$2
cxx=$3
cmake_command=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

"$cmake_command" --install "$build_dir" --prefix "$prefix" > "$work/install.log"
library=$(find "$prefix" -name 'liborvandel.so.*.*' | head -n 1)
[ -n "$library" ] || { echo "liborvandel was not installed"; exit 1; }

# 1. Exports: every defined dynamic symbol belongs to namespace orvandel.
nm -DC --defined-only "$library" | awk '$2 != "A"' | cut -d' ' -f3- > "$work/exports.txt"
if grep -v -E '^((typeinfo|typeinfo name|vtable) for )?orvandel::' "$work/exports.txt"; then
  echo "liborvandel exports symbols outside the public interface (listed above)"
  exit 1
fi
for symbol in 'orvandel::Pose::asMatrix() const' 'orvandel::Camera::buildPinhole(' \
              'orvandel::Bitmap::create(' 'orvandel::VioOutput::~VioOutput()' \
              'typeinfo for orvandel::Camera' 'orvandel::Visualization::~Visualization()'; do
  grep -qF "$symbol" "$work/exports.txt" || { echo "missing export: $symbol"; exit 1; }
done

# 2. Each public header on its own, and only public includes inside them.
for header in "$prefix"/include/orvandel/*.h; do
  echo "#include <orvandel/$(basename "$header")>" > "$work/header.cpp"
  "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$work/header.cpp" ||
    { echo "public header $(basename "$header") does not stand alone"; exit 1; }
  if grep -E '#include "' "$header" | grep -v -E '#include "orvandel/'; then
    echo "public header $(basename "$header") includes a private header"
    exit 1
  fi
done

# 3a. find_package.
"$cmake_command" -S "$consumer_dir" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" > "$work/configure.log"
"$cmake_command" --build "$work/consumer-cmake" > "$work/build.log"
"$work/consumer-cmake/consumer"

# 3b. pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$(dirname "$library")/pkgconfig" \
        pkg-config --cflags --libs orvandel)
# shellcheck disable=SC2086
"$cxx" -Wall -Wextra -Werror "$consumer_dir/consumer.cpp" $flags \
  -Wl,-rpath,"$(dirname "$library")" -o "$work/consumer-pkg-config"
"$work/consumer-pkg-config"
echo "installed library: every check passed"
