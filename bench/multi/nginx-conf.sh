#!/usr/bin/env bash
# Prints the nginx configuration the multi-instance run uses:
#   nginx-conf.sh <prefix folder> <listen port> <port of instance a1> <port of instance a2>
# The routing is the deployment's own example (packaging/nginx/
# servidor-vendas-multi.conf: the session marker picks the instance, the other is
# its backup), taken as it is with the ports put in; on top, every answer names
# the instance that gave it (X-Upstream), so the client can tell which sessions
# the killed one held. The request rate cap per client address is left out: every
# simulated representative connects from 127.0.0.1.
set -euo pipefail
prefix="$1" port="$2" a1="$3" a2="$4"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cat <<CONF
worker_processes 2;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
CONF
sed -e "s/127\.0\.0\.1:8081/127.0.0.1:$a1/g; s/127\.0\.0\.1:8082/127.0.0.1:$a2/g" \
  -e "s/^\( *\)listen 8080;/\1listen 127.0.0.1:$port;/" \
  -e "s/^\( *\)proxy_pass http:\/\/\$vendas_upstream;/&\n\1add_header X-Upstream \$upstream_addr always;\n\1proxy_read_timeout 120s;/" \
  -e "/^ *limit_req  *zone=/d" \
  -e "s#/usr/share/servidor-vendas/nginx/#$repo/packaging/nginx/#" "$repo/packaging/nginx/servidor-vendas-multi.conf"
echo "}"
