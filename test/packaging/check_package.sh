#!/usr/bin/env bash
# Checks what the Debian package holds: control fields, files in Debian's places, compressed
# manual pages with FILES, ENVIRONMENT and the configuration file's page, stripped and hardened
# programs whose debug information is in vozava-dbgsym, the configuration as a conffile, and the
# copyright and changelog.
# Usage: check_package.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
pkgdir=$1 src=$2
arch=$(dpkg --print-architecture)
version=$(cat "$src/VERSION")
deb=$pkgdir/vozava_${version}_$arch.deb
dbgsym=$pkgdir/vozava-dbgsym_${version}_$arch.deb
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vozava-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
[[ -f $deb ]] || fail "no $deb"
[[ -f $dbgsym ]] || fail "no $dbgsym"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vozava ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), VERSION: $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
depends=$(field Depends)
for lib in 'libgrpc++' libprotobuf libc6 libsystemd0; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb -f "$dbgsym" Depends) == "vozava (= $version)" ]] || fail "dbgsym Depends: $(dpkg-deb -f "$dbgsym" Depends)"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for f in /usr/bin/vozava /usr/bin/shimctl; do [[ -x $root$f ]] || fail "$f missing"; done
for f in /etc/vozava/vozava.yaml /lib/systemd/system/vozava.service /lib/systemd/system/vozava.socket \
  /usr/share/doc/vozava/copyright /usr/share/doc/vozava/changelog.gz \
  /usr/share/doc/vozava/examples/kubelet-vozava.conf \
  /usr/share/bash-completion/completions/vozava /usr/share/zsh/vendor-completions/_shimctl \
  /usr/share/man/man1/vozava.1.gz /usr/share/man/man1/shimctl.1.gz \
  /usr/share/man/man1/shimctl-list.1.gz /usr/share/man/man5/vozava.yaml.5.gz; do
  [[ -s $root$f ]] || fail "$f missing or empty"
done
uncompressed=$(find "$root/usr/share/man" -type f ! -name '*.gz')
[[ -z $uncompressed ]] || fail "manual pages not compressed: $uncompressed"
grep -qx 'ExecStart=/usr/bin/vozava --config /etc/vozava/vozava.yaml' "$root/lib/systemd/system/vozava.service" ||
  fail "unexpected ExecStart: $(grep ExecStart "$root/lib/systemd/system/vozava.service")"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/vozava/copyright" || fail "copyright is not machine-readable"
zcat "$root/usr/share/doc/vozava/changelog.gz" | head -1 | grep -q "^vozava ($version)" ||
  fail "the changelog's first entry is not $version"

# Manual pages: the programs' FILES and ENVIRONMENT, and every key of the daemon's option
# table in the configuration file's page, with its variable.
vozava1=$(zcat "$root/usr/share/man/man1/vozava.1.gz")
shimctl1=$(zcat "$root/usr/share/man/man1/shimctl.1.gz")
config5=$(zcat "$root/usr/share/man/man5/vozava.yaml.5.gz")
for section in ENVIRONMENT FILES; do
  grep -qx ".SH $section" <<<"$vozava1" || fail "vozava(1) has no $section section"
  grep -qx ".SH $section" <<<"$shimctl1" || fail "shimctl(1) has no $section section"
done
grep -qF '.I /etc/vozava/vozava.<ext>' <<<"$vozava1" || fail "vozava(1) does not name /etc/vozava"
grep -qF '.B REMOTE_RUNTIME' <<<"$vozava1" || fail "vozava(1) does not name REMOTE_RUNTIME"
grep -qF '\fBvozava.yaml(5)\fP' <<<"$vozava1" || fail "vozava(1) does not refer to vozava.yaml(5)"
grep -q '^\.TH "VOZAVA.YAML" "5"' <<<"$config5" || fail "vozava.yaml.5 is not a section 5 page"
for key in socket remote-runtime store mounts kubelet-root kubeconfig kubelet-manifest metrics-address log-level; do
  variable=$(tr 'a-z-' 'A-Z_' <<<"$key")
  grep -qF "\fB${key//-/\\-}\fP (" <<<"$config5" || fail "vozava.yaml(5) lacks the key $key"
  grep -qF "variable $variable)" <<<"$config5" || fail "vozava.yaml(5) lacks $variable"
done
# Every key of the packaged configuration file, set or commented out, is described.
for key in $(sed -n 's/^#\{0,1\} \{0,1\}\([a-z-]*\):.*/\1/p' "$root/etc/vozava/vozava.yaml"); do
  grep -qF "\fB${key//-/\\-}\fP (" <<<"$config5" ||
    fail "vozava.yaml(5) does not describe $key of the packaged configuration"
done
if command -v man >/dev/null; then
  for p in man1/vozava.1 man1/shimctl.1 man5/vozava.yaml.5; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$p.gz" 2>&1 >/dev/null || true)
    [[ -z $warnings ]] || fail "$p: $warnings"
  done
fi

# The programs: stripped, hardened (PIE, full RELRO, stack protector, fortified calls), their
# debug information in vozava-dbgsym under their build IDs.
dpkg-deb -x "$dbgsym" "$tmp/dbgsym"
for f in "$root/usr/bin/vozava" "$root/usr/bin/shimctl"; do
  name=${f##*/}
  # Whole outputs first: grep -q ending a pipe early would fail it under pipefail.
  sections=$(readelf -SW "$f") dynamic=$(readelf -dW "$f") symbols=$(readelf --dyn-syms -W "$f")
  if grep -Eq ' \.(symtab|debug_[a-z]+) ' <<<"$sections"; then fail "$name is not stripped"; fi
  [[ $(readelf -hW "$f") =~ Type:\ *DYN ]] || fail "$name is not position-independent"
  grep -q 'BIND_NOW' <<<"$dynamic" || fail "$name is not linked with -z now"
  [[ $(readelf -lW "$f") == *GNU_RELRO* ]] || fail "$name has no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  grep -Eq '__[a-z]+_chk' <<<"$symbols" || fail "$name calls no fortified function"
  id=$(readelf -nW "$f" | sed -n 's/.*Build ID: //p')
  debug=$tmp/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -s $debug ]] || fail "no debug information for $name (build ID $id) in vozava-dbgsym"
  # (readelf complains that a debug file has no interpreter: it has no program to run.)
  [[ $(readelf -SW "$debug" 2>/dev/null) == *" .debug_info "* ]] || fail "$debug holds no .debug_info"
done

ctrl=$tmp/control
dpkg-deb -e "$deb" "$ctrl"
[[ $(cat "$ctrl/conffiles") == /etc/vozava/vozava.yaml ]] || fail "conffiles: $(cat "$ctrl/conffiles")"
for script in postinst prerm postrm; do [[ -x $ctrl/$script ]] || fail "$script missing"; done
echo "1 passed, 0 failed"
