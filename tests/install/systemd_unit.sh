#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the daemon's systemd
# unit there: it names the installed daemon and the user the sysusers file
# makes, hands the three capabilities of the worker supervisor and no other,
# the tmpfiles file makes the supervisor's work root as it must be, and
# `systemd-analyze verify` finds nothing wrong with the unit. Skipped
# (exit 77) where systemd-analyze is missing.
#
#   systemd_unit.sh BUILD_DIR UNIT_DIR SYSUSERS_DIR TMPFILES_DIR BINDIR
set -euo pipefail

build=${1:-} unit_dir=${2:-} sysusers_dir=${3:-} tmpfiles_dir=${4:-} bindir=${5:-}
[ -n "$bindir" ] || { sed -n '2,9p' "$0" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zr-unit-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "systemd unit test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
unit=$prefix/$unit_dir/zrparprocd.service
sysusers=$prefix/$sysusers_dir/zrparprocd.conf
tmpfiles=$prefix/$tmpfiles_dir/zrparprocd.conf
[ -f "$unit" ] || fail "missing $unit_dir/zrparprocd.service"
[ -f "$sysusers" ] || fail "missing $sysusers_dir/zrparprocd.conf"
[ -f "$tmpfiles" ] || fail "missing $tmpfiles_dir/zrparprocd.conf"
cat "$unit"

grep -qx "ExecStart=$prefix/$bindir/zrparprocd" "$unit" || fail "ExecStart does not name $prefix/$bindir/zrparprocd"
[ -x "$prefix/$bindir/zrparprocd" ] || fail "the daemon is not installed"
# The daemon starts the supervisor beside it.
[ -x "$prefix/$bindir/zrparproc-supervisor" ] || fail "the worker supervisor is not installed beside the daemon"
! grep -q '@' "$unit" || fail "a placeholder was left in the unit"
user=$(sed -n 's/^User=//p' "$unit")
if [ -z "$user" ] || [ "$user" = root ]; then fail "the unit runs as '$user', not as a user of its own"; fi
home=$(sed -n 's/^Environment=ZR_HOME=//p' "$unit")
[ -n "$home" ] || fail "the unit sets no ZR_HOME"
grep -qE "^u $user - \".*\" $home\$" "$sysusers" || fail "the sysusers file does not make $user with the home $home"
writable=" $(sed -n 's/^ReadWritePaths=//p' "$unit") "
[[ $writable == *" $home "* ]] || fail "ZR_HOME is not writable under ProtectSystem=strict"
# The supervisor's three capabilities, ambient (so that it inherits them) and
# the bounding set; the work root root's, sticky and writable by all.
three="CAP_SETUID CAP_SETGID CAP_KILL"
grep -qx "AmbientCapabilities=$three" "$unit" || fail "the ambient capabilities are not exactly $three"
grep -qx "CapabilityBoundingSet=$three" "$unit" || fail "the bounding set is not exactly $three"
grep -qx "NoNewPrivileges=yes" "$unit" || fail "the unit lets programs gain privileges"
read -r type work mode owner group _ < <(grep -v '^#' "$tmpfiles")
[ "$type $mode $owner $group" = "d 1733 root root" ] || fail "the work root is not made 1733 root:root"
[[ $writable == *" $work "* ]] || fail "the work root $work is not writable under ProtectSystem=strict"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the unit was not verified"
  exit 77
fi
# verify only warns about a bad setting, so its output counts as well.
status=0
output=$(systemd-analyze verify "$unit" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 0 ] || fail "systemd-analyze verify failed (exit $status)"
! grep -q zrparprocd <<<"$output" || fail "systemd-analyze verify warns about the unit"
