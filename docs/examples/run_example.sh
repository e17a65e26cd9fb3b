#!/usr/bin/env bash
# Runs one example program in a settings root of its own and checks its exit
# code and, when EXPECTED is not empty, that its output holds that text.
#
#   run_example.sh EXIT_CODE EXPECTED PROGRAM [ARGS...]
set -uo pipefail

want=$1 expected=$2
shift 2
home=$(mktemp -d "${TMPDIR:-/tmp}/zr-doc-XXXXXX")
trap 'rm -rf "$home"' EXIT

output=$(ZR_HOME=$home "$@" </dev/null)
code=$?
printf '%s\n' "$output"
if [ "$code" -ne "$want" ]; then
  echo "exit code $code, expected $want" >&2
  exit 1
fi
if [ -n "$expected" ] && ! grep -qF -- "$expected" <<<"$output"; then
  echo "no \"$expected\" in the output" >&2
  exit 1
fi
exit 0
