#!/usr/bin/env bash
# Installs, upgrades, removes and purges the Debian package with the real dpkg into a chroot
# made here, whose maintainer scripts run the real deb-systemd-helper and deb-systemd-invoke
# (with perl copied in) against a stand-in systemctl that logs every call and keeps the units'
# states in files. Checks that installation enables and starts nothing, an upgrade restarts the
# enabled service and leaves its socket alone, removal stops both units, and purge removes the
# configuration and the enable links but never the planted store and volume copies.
# Usage: check_lifecycle.sh PACKAGE_DIR   (as root, or in a user namespace it makes itself)
set -euo pipefail
if [[ $(id -u) != 0 ]]; then exec unshare --user --map-root-user "$0" "$@"; fi
pkgdir=$1
deb=$(ls "$pkgdir"/vozava_*_"$(dpkg --print-architecture)".deb)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vozava-lifecycle.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
fail() { echo "check_lifecycle: $*" >&2; exit 1; }

# --- the chroot: busybox for the shell and tools, perl for debhelper's systemd helpers -------
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,dev,tmp,run/systemd/system,var/log}
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers}
touch "$root"/var/lib/dpkg/{status,available}
: >"$root/dev/null"
cp /bin/busybox "$root/bin/busybox"
for tool in sh ash '[' test cat echo printf grep sed rm rmdir mkdir ln ls mv cp touch readlink \
  basename dirname head tail tr cut env true false chmod find sort diff tar; do
  ln -s busybox "$root/bin/$tool"
done
# Programs dpkg wants on the PATH inside the root; nothing here needs them to act.
for tool in ldconfig start-stop-daemon; do printf '#!/bin/sh\nexit 0\n' >"$root/sbin/$tool"; done
chmod +x "$root"/sbin/*

copy_with_libs() {
  local f lib
  for f in "$@"; do
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
    for lib in $(ldd "$f" 2>/dev/null | grep -o '/[^ ]*' || true); do
      [[ -e $root$lib ]] && continue
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
  done
}
copy_with_libs /usr/bin/perl
perl_lib=$(perl -MFile::Temp -e 'print $INC{"File/Temp.pm"} =~ s|/File/Temp\.pm$||r')
mkdir -p "$root$(dirname "$perl_lib")"
cp -a "$perl_lib" "$root$perl_lib"
for so in $(find "$perl_lib" -name '*.so'); do copy_with_libs "$so"; done
cp /usr/bin/deb-systemd-helper /usr/bin/deb-systemd-invoke "$root/usr/bin/"

cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
# systemd as the maintainer scripts see it: every call is logged; is-enabled answers from the
# enable links, is-active from the units started here.
echo "systemctl $*" >>/var/log/systemctl.calls
state=/run/units
mkdir -p "$state"
action=
units=
for a in "$@"; do
  case $a in
  -*) ;;
  *) if [ -z "$action" ]; then action=$a; else units="$units $a"; fi ;;
  esac
done
case $action in
is-enabled)
  for u in $units; do
    if ls /etc/systemd/system/*.wants/"$u" >/dev/null 2>&1; then echo enabled; else echo disabled; exit 1; fi
  done ;;
is-active) for u in $units; do [ -e "$state/$u" ] || exit 3; done ;;
start | restart) for u in $units; do touch "$state/$u"; done ;;
try-restart) ;;
stop) for u in $units; do rm -f "$state/$u"; done ;;
esac
exit 0
EOF
chmod +x "$root/usr/bin/systemctl"

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
pkg() { dpkg --root="$root" --force-depends "$@" >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out" >&2; fail "dpkg $* failed"; }; }
calls() { cat "$root/var/log/systemctl.calls" 2>/dev/null; }
active() { ls "$root/run/units" 2>/dev/null | tr '\n' ' '; }
links() { find "$root/etc/systemd/system" -type l -name 'vozava*' 2>/dev/null | sed "s|^$root||" | sort; }
status() { dpkg --root="$root" -s vozava 2>/dev/null | sed -n 's/^Status: //p'; }
tree_digest() { (cd "$root/var/lib/vozava" && find . -printf '%p %m %s\n' | sort && find . -type f -exec md5sum {} + | sort); }

# --- install: files in place, the units known to systemd, nothing enabled or started ------------
pkg -i "$deb"
[[ $(status) == "install ok installed" ]] || fail "status after install: $(status)"
for f in /usr/bin/vozava /usr/bin/shimctl; do [[ -x $root$f ]] || fail "$f not installed"; done
for f in /etc/vozava/vozava.yaml /lib/systemd/system/vozava.service /lib/systemd/system/vozava.socket; do
  [[ -f $root$f ]] || fail "$f not installed"
done
calls | grep -q 'daemon-reload' || fail "installation did not reload systemd: $(calls)"
[[ -z $(active) ]] || fail "installation started $(active)"
[[ -z $(links) ]] || fail "installation enabled units: $(links)"
if calls | grep -Eq ' (start|restart|enable) '; then fail "installation started or enabled: $(calls)"; fi

# --- the operator enables and starts both units (what systemctl enable --now would leave) -------
mkdir -p "$root"/etc/systemd/system/{multi-user,sockets}.target.wants
ln -s /lib/systemd/system/vozava.service "$root/etc/systemd/system/multi-user.target.wants/vozava.service"
ln -s /lib/systemd/system/vozava.socket "$root/etc/systemd/system/sockets.target.wants/vozava.socket"
mkdir -p "$root/run/units"
touch "$root/run/units/vozava.service" "$root/run/units/vozava.socket"

# --- upgrade (the same version again): the service restarts, the socket is never stopped -------
: >"$root/var/log/systemctl.calls"
pkg -i "$deb"
calls | grep -Eq '^systemctl .*restart .*vozava\.service' || fail "upgrade did not restart the service: $(calls)"
if calls | grep -Eq '^systemctl .*(stop|restart) .*vozava\.socket'; then
  fail "upgrade stopped or restarted the socket: $(calls)"
fi
[[ $(active) == "vozava.service vozava.socket " ]] || fail "after upgrade active: $(active)"

# --- state of retained pods, a stale socket and a kubelet still pointed at vozava -----------------
mkdir -p "$root"/var/lib/vozava/{store/pods,store/containers,mounts/default_web/config}
echo '{"id":"abcdefghijklmnop"}' >"$root/var/lib/vozava/store/pods/abcdefghijklmnop"
echo 'key: value' >"$root/var/lib/vozava/mounts/default_web/config/app.yaml"
chmod 0700 "$root/var/lib/vozava" "$root/var/lib/vozava/mounts"
before=$(tree_digest)
mkdir -p "$root/run/vozava" "$root/etc/systemd/system/kubelet.service.d"
: >"$root/run/vozava/vozava.sock"
cp "$root/usr/share/doc/vozava/examples/kubelet-vozava.conf" \
  "$root/etc/systemd/system/kubelet.service.d/20-vozava.conf"

# --- remove: both units stopped (the socket first, so that it cannot start the service again) ---
: >"$root/var/log/systemctl.calls"
pkg -r vozava
[[ $(status) == "deinstall ok config-files" ]] || fail "status after remove: $(status)"
[[ -z $(active) ]] || fail "after remove still active: $(active)"
socket_stop=$(calls | grep -n 'stop .*vozava\.socket' | cut -d: -f1 | head -1)
service_stop=$(calls | grep -n 'stop .*vozava\.service' | cut -d: -f1 | head -1)
[[ -n $socket_stop && -n $service_stop ]] || fail "remove did not stop both units: $(calls)"
((socket_stop <= service_stop)) || fail "the service was stopped before its socket: $(calls)"
[[ ! -e $root/usr/bin/vozava ]] || fail "the program is still there"
[[ ! -e $root/run/vozava/vozava.sock ]] || fail "the stale socket is still there"
[[ -f $root/etc/vozava/vozava.yaml ]] || fail "remove took the configuration (purge does)"
grep -q 'kubelet is still set to use /run/vozava/vozava.sock in /etc/systemd/system/kubelet.service.d/20-vozava.conf' \
  "$tmp/dpkg.out" || fail "no warning about kubelet's drop-in: $(cat "$tmp/dpkg.out")"
[[ $(tree_digest) == "$before" ]] || fail "remove changed /var/lib/vozava"

# --- purge: configuration and enable links gone, the retained pods' state untouched ----------
pkg --purge vozava
[[ -z $(status) || $(status) == "unknown ok not-installed" ]] || fail "status after purge: $(status)"
[[ ! -e $root/etc/vozava ]] || fail "/etc/vozava is still there: $(ls -A "$root/etc/vozava")"
[[ -z $(links) ]] || fail "purge left enable links: $(links)"
[[ -z $(ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep vozava) ]] ||
  fail "purge left deb-systemd-helper's state"
[[ $(tree_digest) == "$before" ]] || fail "purge changed /var/lib/vozava: $(tree_digest)"
grep -q '/var/lib/vozava is kept' "$tmp/dpkg.out" || fail "purge did not say that the state is kept"
[[ -f $root/etc/systemd/system/kubelet.service.d/20-vozava.conf ]] ||
  fail "purge removed the operator's kubelet drop-in"
echo "1 passed, 0 failed"
