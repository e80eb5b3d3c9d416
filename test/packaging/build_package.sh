#!/usr/bin/env bash
# The fixture of the Debian package tests: builds the package from the working tree with
# scripts/package (dpkg-buildpackage in a private copy) into PACKAGE_DIR, replacing what an
# earlier run left there, and prints how long the build took.
# Usage: build_package.sh SOURCE_DIR PACKAGE_DIR
set -euo pipefail
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
if ! deb=$(VOZAVA_SKIP_DEPS=1 "$src/scripts/package" "$out" 2>"$out/build.log"); then
  tail -n 80 "$out/build.log" >&2
  echo "build_package: scripts/package failed (whole log: $out/build.log)" >&2
  exit 1
fi
[[ -f $deb ]] || { echo "build_package: scripts/package printed $deb, which does not exist" >&2; exit 1; }
echo "built $deb in $(($(date +%s) - start)) s"
