#!/bin/sh
# A private PostgreSQL cluster for the vendor service's tests and benchmarks:
#   pg_cluster.sh start STATE   initdb into a fresh temporary folder, start on a free loopback
#                               port with a random password; STATE/url gets the admin URL,
#                               STATE/socket_url the same through its Unix socket
#   pg_cluster.sh stop STATE    stop it and remove its folder
# PostgreSQL refuses to run as root: as root the cluster runs as the unprivileged user nobody.
set -eu
action=$1
state=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg_cluster: no PostgreSQL server under /usr/lib/postgresql (apt-get install postgresql)" >&2
  exit 1
fi
as=""
[ "$(id -u)" -ne 0 ] || as="runuser -u nobody --"

stop_cluster() {
  [ -f "$state/root" ] || return 0
  root=$(cat "$state/root")
  if [ -d "$root/data" ]; then
    $as "$bin/pg_ctl" -D "$root/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$root"
  rm -f "$state/root" "$state/url" "$state/socket_url"
}

case "$action" in
  start)
    stop_cluster
    mkdir -p "$state"
    root=$(mktemp -d /tmp/tamsel-pg.XXXXXX)
    echo "$root" >"$state/root"
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    printf '%s\n' "$password" >"$root/password"
    [ -z "$as" ] || chown -R nobody "$root"
    if ! $as "$bin/initdb" -D "$root/data" -U tamsel --auth=scram-sha-256 \
        --pwfile="$root/password" --no-sync -E UTF8 --locale=C.UTF-8 >"$root/initdb.log" 2>&1; then
      cat "$root/initdb.log" >&2
      echo "pg_cluster: initdb failed" >&2
      exit 1
    fi
    # A free port: try random ones until the server starts on one.
    tries=0
    while :; do
      port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000 ))
      if $as "$bin/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 \
          -o "-c listen_addresses=127.0.0.1 -p $port -k $root -c fsync=off -c max_connections=300" \
          start >/dev/null 2>&1; then
        break
      fi
      tries=$((tries + 1))
      if [ "$tries" -ge 5 ]; then
        cat "$root/server.log" >&2 || true
        echo "pg_cluster: the server did not start" >&2
        exit 1
      fi
    done
    echo "postgresql://tamsel:$password@127.0.0.1:$port/postgres" >"$state/url"
    # The same through the Unix socket, for a client in another network namespace.
    chmod 711 "$root"
    echo "postgresql://tamsel:$password@/postgres?host=$root&port=$port" >"$state/socket_url"
    echo "pg_cluster: PostgreSQL on 127.0.0.1:$port, folder $root"
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop STATE" >&2
    exit 2
    ;;
esac
