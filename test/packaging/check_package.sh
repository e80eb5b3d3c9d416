#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its contents, control fields,
# conffiles and maintainer scripts with dpkg-deb.
# Usage: check_package.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/vozava-package.XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$out"/vozava_*.deb)
[[ -n $deb ]] || fail "no package written"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vozava ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$(cat "$(dirname "$0")/../../VERSION")" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libgrpc++ libprotobuf libc6 libsystemd0; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
if [[ $prefix == /usr ]]; then conf=/etc/vozava/vozava.yaml unit=/lib/systemd/system/vozava.service
else conf=$prefix/etc/vozava/vozava.yaml unit=$prefix/lib/systemd/system/vozava.service; fi
for f in "$prefix/bin/vozava" "$prefix/bin/shimctl" "$prefix/share/man/man1/vozava.1" "$unit" "$conf"; do
  grep -qx "$f" <<<"$contents" || fail "$f not in the package"
done

ctrl=$out/control
mkdir "$ctrl"
dpkg-deb -e "$deb" "$ctrl"
grep -qx "$conf" "$ctrl/conffiles" || fail "the configuration is not a conffile"
for script in postinst postrm; do
  [[ -x $ctrl/$script ]] || fail "$script missing"
  if grep -v '^[[:space:]]*#' "$ctrl/$script" | grep -Eq 'systemctl.*(start|enable)|deb-systemd-invoke'; then
    fail "$script starts or enables a unit"
  fi
done
echo "1 passed, 0 failed"
