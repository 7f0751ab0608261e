# Serving a published update tree with nginx, the way a tenant's static host would.
# Source this file, then:  nginx_start <tree> <port> <work folder>  ...  nginx_stop
# nginx listens on 127.0.0.1 only, keeps its pid, logs and temporary files in the work folder, and
# is stopped by its own process id. NGINX_LIMIT_RATE (e.g. 256k) slows every package download to that
# many bytes a second per connection.
# NGINX_LOG_FORMAT, when set, is the access log's line format
# (nginx variables, e.g. '$request $status $body_bytes_sent $msec $request_time').

NGINX_PID=""
NGINX_WORK=""

nginx_write_config() {
  local tree=$1 port=$2 work=$3 log_format="" log_use=""
  if [ -n "${NGINX_LOG_FORMAT:-}" ]; then
    log_format="log_format chosen '$NGINX_LOG_FORMAT';"
    log_use=" chosen"
  fi
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log notice;
events { worker_connections 512; }
http {
  $log_format
  access_log $work/access.log$log_use;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  sendfile on;
  default_type application/octet-stream;
  types { application/zip zip; image/png png; image/jpeg jpg; }
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $tree;
    # Query strings (the launcher's ?_t= and ?v=) do not take part in finding the file.
    location /api/ {
      default_type application/json;
      add_header Cache-Control "no-cache";
    }
    location = /api/client/v3/updater {
      default_type text/xml;
      add_header Cache-Control "no-cache";
    }
    # Files being staged by a publish ("x.tmp", and libzip's "x.zip.tmp.AbC123") are never served.
    location ~ "\.tmp(\.[A-Za-z0-9]{6})?\$" { return 404; }
    # A package's address carries its version, so it never changes.
    location /packages/ {
      add_header Cache-Control "public, max-age=31536000, immutable";
      ${NGINX_LIMIT_RATE:+limit_rate $NGINX_LIMIT_RATE;}
    }
    # Delta indexes and packs are named by the digest of their content.
    location /delta/ {
      add_header Cache-Control "public, max-age=31536000, immutable";
      ${NGINX_LIMIT_RATE:+limit_rate $NGINX_LIMIT_RATE;}
    }
  }
}
CONF
}

nginx_start() {
  local tree=$1 port=$2 work=$3
  NGINX_WORK=$work
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    echo "port $port on 127.0.0.1 is already in use" >&2
    return 1
  fi
  # When run as root nginx's workers drop to an unprivileged user, which must be able to read here.
  chmod 755 "$work"
  nginx_write_config "$tree" "$port" "$work"
  nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 1 50); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
      return 0
    fi
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "nginx did not start; its log:" >&2
  cat "$work/error.log" >&2 || true
  NGINX_PID=""
  return 1
}

nginx_stop() {
  if [ -n "$NGINX_PID" ]; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}

# Lines the access log gained since the given line count.
nginx_requests_since() {
  tail -n +"$(($1 + 1))" "$NGINX_WORK/access.log"
}

nginx_request_count() {
  wc -l <"$NGINX_WORK/access.log"
}
