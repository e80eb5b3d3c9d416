#!/usr/bin/env bash
# Runs lintian over everything the package build made (the .changes: source package, vozava
# and vozava-dbgsym) and fails on any error; warnings and the rest are printed.
# Usage: check_lintian.sh PACKAGE_DIR
set -euo pipefail
changes=$(ls "$1"/vozava_*_"$(dpkg --print-architecture)".changes)
if ! out=$(lintian --fail-on error --display-info --pedantic "$changes" 2>&1); then
  printf '%s\n' "$out" >&2
  echo "check_lintian: lintian reports errors" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -v '^running with root privileges' || true
echo "errors: 0, warnings: $(grep -c '^W: ' <<<"$out" || true)"
echo "1 passed, 0 failed"
