#!/usr/bin/env bash
# Runs the reporting worker by hand (no client) on a task file made for CASE
# and checks its exit code and what it printed.
#
#   run_test.sh done|fail|bad_param WORKER
set -uo pipefail

case=${1:-} worker=${2:-}
[ -n "$worker" ] || { sed -n '2,5p' "$0" >&2; exit 2; }
home=$(mktemp -d "${TMPDIR:-/tmp}/zr-worker-XXXXXX")
trap 'rm -rf "$home"' EXIT

case $case in
done)
  entries='<entry name="steps" type="uint" value="3"/><entry name="step_ms" type="uint" value="10"/>'
  want=0 expected=$'task 42 "demo": 3 steps of 10 ms\ntask 42 "demo": done'
  ;;
fail)
  entries='<entry name="step_ms" type="uint" value="10"/><entry name="fail" type="bool" value="true"/>'
  want=1 expected=$'task 42 "demo": 5 steps of 10 ms\ntask 42 "demo": failed on purpose'
  ;;
bad_param)
  entries='<entry name="steps" type="string" value="three"/>'
  want=1 expected="x-ini item 'steps' is of type string, not int or uint"
  ;;
*)
  sed -n '2,5p' "$0" >&2
  exit 2
  ;;
esac

cat >"$home/0x2A.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<xini version="1">
  $entries
  <entry name="_task_name" type="string" value="demo"/>
</xini>
XML

output=$(ZR_HOME=$home "$worker" extra-argument "$home/0x2A.xml" 2>&1 </dev/null)
code=$?
printf '%s\n' "$output"
[ "$code" -eq "$want" ] || { echo "exit code $code, expected $want" >&2; exit 1; }
# Each expected line must be in the output.
while IFS= read -r line; do
  grep -qxF -- "$line" <<<"$output" || { echo "expected a line: $line" >&2; exit 1; }
done <<<"$expected"
