#!/bin/bash
# Installs the build tree into a temporary prefix and imports the installed
# Python module from there, with nothing but the interpreter's package folder
# under that prefix on its path: the module must find the installed
# liborvandel by itself, and the test-only extension must not be installed.
# Arguments: build directory, cmake, the interpreter, the package folder
# relative to the prefix.
set -euo pipefail
build_dir=$1
cmake_command=$2
python=$3
site_dir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

"$cmake_command" --install "$build_dir" --prefix "$prefix" > "$work/install.log"
ls "$prefix/$site_dir"/orvandel.*.so > /dev/null ||
  { echo "the module was not installed into $prefix/$site_dir"; exit 1; }
if find "$prefix" -name 'orvandel_fixtures*' | grep -q .; then
  echo "the test-only extension was installed"
  exit 1
fi

cd "$work"
env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/$site_dir" "$python" -c '
import sys, orvandel
assert orvandel.__file__.startswith(sys.argv[1]), orvandel.__file__
pose = orvandel.Pose.fromMatrix(2.0, [[1, 0, 0, 5], [0, 1, 0, 6], [0, 0, 1, 7], [0, 0, 0, 1]])
assert (pose.time, pose.position.x, pose.position.z) == (2.0, 5.0, 7.0)
' "$prefix/"
echo "installed module: imported from the install prefix"
