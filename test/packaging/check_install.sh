#!/usr/bin/env bash
# Installs the build into a temporary root (DESTDIR) and checks that every file a node needs
# is in its place: programs, manual pages, completion scripts, the systemd unit (verified by
# systemd-analyze where it is installed), the configuration and the kubelet drop-in example.
# The Debian package is checked by the DebianPackage* tests.
# Usage: check_install.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/vozava-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" >/dev/null
if [[ $prefix == /usr ]]; then unit_dir=/lib/systemd/system conf_dir=/etc/vozava
else unit_dir=$prefix/lib/systemd/system conf_dir=$prefix/etc/vozava; fi
share=$prefix/share

for f in "$prefix/bin/vozava" "$prefix/bin/shimctl"; do
  [[ -x $root$f ]] || fail "$f missing or not executable"
done
for f in "$share/man/man1/vozava.1" "$share/man/man1/shimctl.1" "$share/man/man1/shimctl-list.1" \
  "$share/man/man5/vozava.yaml.5" \
  "$share/bash-completion/completions/vozava" "$share/bash-completion/completions/shimctl" \
  "$share/zsh/vendor-completions/_vozava" "$share/zsh/vendor-completions/_shimctl" \
  "$unit_dir/vozava.service" "$unit_dir/vozava.socket" "$conf_dir/vozava.yaml" \
  "$share/doc/vozava/examples/kubelet-vozava.conf" "$share/doc/vozava/README.md"; do
  [[ -s $root$f ]] || fail "$f missing or empty"
done
grep -q '^\.TH "VOZAVA"' "$root$share/man/man1/vozava.1" || fail "vozava.1 is not a manual page"
grep -q '^\.TH "VOZAVA.YAML" "5"' "$root$share/man/man5/vozava.yaml.5" || fail "vozava.yaml.5 is not a section 5 page"
grep -q 'complete .*vozava' "$root$share/bash-completion/completions/vozava" ||
  fail "no bash completion for vozava"

unit=$root$unit_dir/vozava.service
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qx "ExecStart=$prefix/bin/vozava --config $conf_dir/vozava.yaml" "$unit" ||
  fail "unexpected ExecStart: $(grep ExecStart "$unit")"
grep -qx 'StateDirectory=vozava' "$unit" || fail "no StateDirectory"

# The configuration file loads, and says what the unit's socket directory holds.
TMPDIR=$root "$root$prefix/bin/vozava" --config "$root$conf_dir/vozava.yaml" config show yaml >"$root/shown" ||
  fail "the installed configuration does not load"
grep -q 'unix:///run/vozava/vozava.sock' "$root/shown" || fail "the configuration's socket is not shown"

# The kubelet drop-in sets the endpoint on kubelet's command line after kubeadm's variables
# (not through KUBELET_EXTRA_ARGS, which kubeadm's EnvironmentFile= overrides), and names the
# socket that the configuration and the socket unit use.
dropin=$root$share/doc/vozava/examples/kubelet-vozava.conf
socket=$(sed -n 's/^socket: *//p' "$root$conf_dir/vozava.yaml")
[[ $socket == "unix://$(sed -n 's/^ListenStream=//p' "$root$unit_dir/vozava.socket")" ]] ||
  fail "the configuration's socket $socket is not the socket unit's"
[[ $(grep '^ExecStart=' "$dropin" | head -1) == 'ExecStart=' ]] || fail "the drop-in does not clear ExecStart"
last=$(grep '^ExecStart=' "$dropin" | tail -1)
[[ $last == *' $KUBELET_EXTRA_ARGS --container-runtime-endpoint='"$socket" ]] ||
  fail "the drop-in's command line does not end with the endpoint $socket: $last"
if grep -q '^Environment=.*KUBELET_EXTRA_ARGS' "$dropin"; then fail "the drop-in sets KUBELET_EXTRA_ARGS"; fi

if command -v systemd-analyze >/dev/null; then
  # verify wants the program at its ExecStart path: check a copy pointing into the root.
  sed "s|^ExecStart=$prefix/bin/vozava|ExecStart=$root$prefix/bin/vozava|" "$unit" >"$root/vozava.service"
  cp "$root$unit_dir/vozava.socket" "$root/vozava.socket"
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$root/vozava.service" "$root/vozava.socket" 2>&1 | grep -v -e 'containerd.service' -e 'crio.service' -e 'kubelet.service' || true)
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
fi
echo "1 passed, 0 failed"
