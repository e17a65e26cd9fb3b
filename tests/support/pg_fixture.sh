#!/usr/bin/env bash
# The one PostgreSQL cluster that the database tests of a CTest run share.
#
#   pg_fixture.sh start STATE   start a cluster on a free port; STATE then holds
#                               its directory (line 1) and port (line 2)
#   pg_fixture.sh stop STATE    stop that cluster and remove its directory
#
# Without a PostgreSQL server installed, start leaves no STATE and the tests
# skip, except under CI=true, where that is a failure.
set -euo pipefail
pg=$(cd "$(dirname "$0")/../.." && pwd)/scripts/pg
cmd=${1:-} state=${2:-}
[ -n "$state" ] || { sed -n '2,9p' "$0" >&2; exit 2; }

stop_cluster() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(sed -n 1p "$state")
  local began=$SECONDS
  "$pg" stop "$dir" || true
  local stopped=$SECONDS
  # Only ever a directory that start made. After a whole run it holds a
  # database for each test fixture: hundreds of megabytes.
  case $dir in /tmp/zr-pg-*) rm -rf "$dir" ;; esac
  # Said only when slow, so that a slow disk shows as such.
  [ $((SECONDS - began)) -lt 10 ] ||
    echo "pg_fixture: the server stopped in $((stopped - began)) s, its files went in $((SECONDS - stopped)) s" >&2
  rm -f "$state" "$state.provisioned" "$state.lock"
}

case $cmd in
start)
  stop_cluster # left behind by a run that was killed
  if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
    if [ "${CI:-}" = true ]; then
      echo "no PostgreSQL server installed (postgresql-15): the database tests cannot run" >&2
      exit 1
    fi
    echo "no PostgreSQL server installed (postgresql-15): the database tests will skip" >&2
    exit 0
  fi
  # Under /tmp, not the build tree: the server runs as postgres when we are
  # root, and a build tree may lie under a directory it cannot enter.
  dir=$(mktemp -d /tmp/zr-pg-XXXXXX)
  chmod 755 "$dir"
  # The server's own bind is the test of a free port, so no other process can
  # take the port between a check and the start.
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    if "$pg" start "$dir" "$port" 2>"$dir/start.err"; then
      mkdir -p "$(dirname "$state")"
      printf '%s\n%s\n' "$dir" "$port" >"$state.tmp"
      mv "$state.tmp" "$state"
      exit 0
    fi
    [ -f "$dir/data/PG_VERSION" ] || break # initdb failed: no port helps
  done
  cat "$dir/start.err" >&2
  "$pg" stop "$dir" || true
  rm -rf "$dir"
  exit 1
  ;;
stop)
  stop_cluster
  ;;
*)
  sed -n '2,9p' "$0" >&2
  exit 2
  ;;
esac
