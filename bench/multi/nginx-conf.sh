#!/usr/bin/env bash
# Prints the nginx configuration the multi-instance run uses:
#   nginx-conf.sh <prefix folder> <listen port> <instance address>...
# The routing is the deployment's (packaging/nginx/servidor-vendas-routing.conf,
# included as it is); on top, every answer names the instance that gave it
# (X-Upstream), so the client can tell which sessions the killed one held.
set -euo pipefail
prefix="$1" port="$2"
shift 2
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cat <<CONF
worker_processes 2;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  include $repo/packaging/nginx/servidor-vendas-routing.conf;
  upstream servidor_vendas {
    hash \$vendas_route consistent;
CONF
for address in "$@"; do
  echo "    server $address max_fails=1 fail_timeout=5s;"
done
cat <<CONF
  }
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 64m;
    location / {
      proxy_pass http://servidor_vendas;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
      proxy_read_timeout 120s;
      proxy_send_timeout 120s;
      add_header X-Upstream \$upstream_addr always;
    }
  }
}
CONF
