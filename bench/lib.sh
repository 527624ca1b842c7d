# Shell helpers the benchmark scripts share (sourced, not run). The caller sets
# `scratch` (a scratch folder) and `pids` (an array of the PIDs it started, which
# its cleanup stops) before using them.

log() { echo "bench: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # waits until something answers on 127.0.0.1:$1 (at most 30 s)
  local i
  for ((i = 0; i < 300; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  log "nothing listens on port $1"
  return 1
}

# start_firebird <database file>: a private Firebird server (its own root, port
# and SYSDBA password) on 127.0.0.1, running as user firebird; needs root. Sets
# fb_port, fb_password and fb_pid; the database file is handed to user firebird.
start_firebird() {
  local db="$1" fb="$scratch/fb" fbdir=/usr/lib/x86_64-linux-gnu/firebird/3.0
  fb_port="$(free_port)"
  fb_password="b$RANDOM$RANDOM"
  mkdir -p "$fb/lock"
  cp -rL "$fbdir/intl" "$fb/intl"
  ln -s "$fbdir/plugins" "$fb/plugins"
  cp "$fbdir/firebird.msg" "$fb/"
  cp /etc/firebird/3.0/plugins.conf "$fb/"
  cp --remove-destination /etc/firebird/3.0/fbintl.conf "$fb/intl/fbintl.conf"
  cp /var/lib/firebird/3.0/system/security3.fdb "$fb/"
  : >"$fb/databases.conf"
  cat >"$fb/firebird.conf" <<CONF
RemoteServicePort = $fb_port
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $fb/security3.fdb
WireCrypt = Enabled
CONF
  printf "create or alter user SYSDBA password '%s' using plugin Srp;\ncommit;\n" "$fb_password" >"$fb/user.sql"
  chown -R firebird:firebird "$fb"
  (cd "$fb" && FIREBIRD="$fb" FIREBIRD_LOCK="$fb/lock" runuser -u firebird -- \
    isql-fb -q -user SYSDBA "$fb/security3.fdb" -i "$fb/user.sql") >/dev/null
  local dir
  dir="$(dirname "$db")"
  chmod 755 "$dir" "$(dirname "$dir")"
  chown firebird:firebird "$db"
  (FIREBIRD="$fb" FIREBIRD_LOCK="$fb/lock" exec runuser -u firebird -- /usr/sbin/firebird >/dev/null 2>&1) &
  fb_pid=$!
  pids+=("$fb_pid")
  wait_port "$fb_port"
}

# stop_firebird: stops the server start_firebird started.
stop_firebird() {
  # runuser stays the parent of the server: stop the server itself, then runuser ends.
  local server
  server="$(pgrep -P "$fb_pid" -x firebird || true)"
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  kill "$fb_pid" 2>/dev/null || true
  wait "$fb_pid" 2>/dev/null || true
  fb_pid=""
}

# scratch_dir NAME: makes the scratch folder $scratch and the list $pids of the
# processes a script starts, and sets one clean-up at exit: those processes are
# ended, a Firebird server of start_firebird is stopped, and the folder is removed
# (BENCH_KEEP=1 keeps it).
scratch_dir() {
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  chmod 755 "$scratch"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${fb_pid:-}" ]; then stop_firebird; fi
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then log "scratch kept: $scratch"; else rm -rf "$scratch"; fi
}

# value KEY FILE: the value of a "key value" line
value() { awk -v k="$1" '$1 == k { print $2; exit }' "$2"; }

# start_server: starts the program headless on $root ($server_exe; the connection
# file decides embedded or TCP), its standard error appended to $scratch/server.log.
# Sets server_port and server_pid.
start_server() {
  server_port="$(free_port)"
  (cd "$root/work" && VENDAS_ROOT="$root" exec "$server_exe" --headless --port "$server_port" \
    2>>"$scratch/server.log") &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# start_nginx: nginx (2 workers, access_log off, otherwise default) serving
# $scratch/nginx/html/echo, the same body as EchoString's reply to "abc". Sets
# nginx_port and nginx_pid.
start_nginx() {
  nginx_port="$(free_port)"
  mkdir -p "$scratch/nginx/html" "$scratch/nginx/logs"
  printf '{"result":["abc"]}' >"$scratch/nginx/html/echo"
  cat >"$scratch/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $scratch/nginx/html;
  }
}
EOF
  nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}
