#!/usr/bin/env bash
# scripts/cdn_standin.sh [starts]: the README's CDN settings proven with a stand-in CDN.
#
# The demo tree is served by an origin nginx; a second nginx in front of it caches it the way the
# README tells a tenant to set up a CDN (api/ keyed without the query and kept CDN_TTL seconds,
# packages kept for ever). The demo launcher, built to talk to the cache, is started many times
# (the first CDN_FRESH starts on fresh folders, the rest as up-to-date starts) and the origin's
# log shows how many requests got through. Writes docs/cdn.md.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
STARTS=${1:-200}
FRESH=${CDN_FRESH:-10}
TTL=${CDN_TTL:-60}
PORT=${CDN_PORT:-18731}           # the cache: the launcher's base address
ORIGIN_PORT=${CDN_ORIGIN_PORT:-18732}
BUILD=$ROOT/build/cdn
# shellcheck source=lib/demo_build.sh
source "$ROOT/scripts/lib/demo_build.sh"
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

install_missing "${DEMO_PACKAGES[@]}"
echo "==> building the demo launcher for the cache at $BASE_URL in $BUILD"
demo_build

WORK=$(mktemp -d /tmp/launcher-cdn.XXXXXX)
chmod 755 "$WORK"
CACHE_PID=""
cleanup() {
  nginx_stop
  if [ -n "$CACHE_PID" ]; then
    kill -QUIT "$CACHE_PID" 2>/dev/null || true
    wait "$CACHE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/origin" "$WORK/cache/tmp" "$WORK/cache/store"

demo_make_game "$WORK"
demo_publish "$WORK"  # package addresses point at $BASE_URL, the cache
nginx_start "$WORK/tree" "$ORIGIN_PORT" "$WORK/origin"

cat >"$WORK/cache/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/cache/nginx.pid;
error_log $WORK/cache/error.log notice;
events { worker_connections 512; }
http {
  access_log $WORK/cache/access.log;
  client_body_temp_path $WORK/cache/tmp/client;
  proxy_temp_path $WORK/cache/tmp/proxy;
  fastcgi_temp_path $WORK/cache/tmp/fastcgi;
  uwsgi_temp_path $WORK/cache/tmp/uwsgi;
  scgi_temp_path $WORK/cache/tmp/scgi;
  proxy_cache_path $WORK/cache/store levels=1:2 keys_zone=cdn:10m max_size=2g inactive=1d use_temp_path=off;
  server {
    listen 127.0.0.1:$PORT;
    proxy_cache cdn;
    proxy_cache_lock on;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    # The list and the announcement: the query (?_t=) is not part of the key, short lifetime. The
    # origin says no-cache for them; the CDN's own rule overrides it, as a CDN's edge TTL does.
    location /api/ {
      proxy_pass http://127.0.0.1:$ORIGIN_PORT;
      proxy_cache_key \$scheme\$proxy_host\$uri;
      proxy_ignore_headers Cache-Control Expires;
      proxy_cache_valid 200 ${TTL}s;
    }
    # Packages, the launcher package and the logo: named by content, kept for ever.
    location / {
      proxy_pass http://127.0.0.1:$ORIGIN_PORT;
      proxy_cache_valid 200 365d;
    }
  }
}
CONF
nginx -p "$WORK/cache" -e "$WORK/cache/error.log" -c "$WORK/cache/nginx.conf" &
CACHE_PID=$!
for _ in $(seq 1 50); do curl -s -o /dev/null --max-time 1 "$BASE_URL/" && break; sleep 0.1; done

echo "==> $STARTS launcher starts through the cache ($FRESH on fresh folders), list lifetime ${TTL}s"
started=$(date +%s)
bad=0
for i in $(seq 1 "$STARTS"); do
  if [ "$i" -le "$FRESH" ]; then player="$WORK/player-$i"; else player="$WORK/player-$FRESH"; fi
  mkdir -p "$player"
  [ -f "$player/client" ] || cp "$BUILD/client" "$player/client"
  if ! (cd "$player" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 ./client) >"$WORK/run.log" 2>&1 ||
    ! grep -F 'zarn: lock=free' "$WORK/run.log" >/dev/null ||
    ! python3 demo/demo_tools.py installed --published "$WORK/published-game" --installed "$player" >/dev/null; then
    echo "  start $i: the game did not start or the folder is not the published game"
    bad=$((bad + 1))
  fi
done
seconds=$(($(date +%s) - started))

origin_lists=$(grep -c '"GET /api/client/v3/filelist' "$WORK/origin/access.log" || true)
origin_announcements=$(grep -c '"GET /api/client/v3/updater' "$WORK/origin/access.log" || true)
origin_packages=$(grep -c '"GET /packages/' "$WORK/origin/access.log" || true)
cache_lists=$(grep -c '"GET /api/client/v3/filelist' "$WORK/cache/access.log" || true)
cache_announcements=$(grep -c '"GET /api/client/v3/updater' "$WORK/cache/access.log" || true)
cache_packages=$(grep -c '"GET /packages/' "$WORK/cache/access.log" || true)
files=$(find "$WORK/published-game" -type f | wc -l)
windows=$(((seconds + TTL - 1) / TTL))
verdict="at most one list request per ${TTL}s window reached the origin"
[ "$origin_lists" -le "$windows" ] || verdict="MORE list requests reached the origin than ${TTL}s windows passed"
[ "$bad" -eq 0 ] || verdict="$verdict; $bad starts did not end with the exact game"

mkdir -p docs
cat >docs/cdn.md <<DOC
# The CDN settings, proven with a stand-in

\`scripts/cdn_standin.sh\` serves the demo tree ($files files) from an origin nginx and puts a
second nginx in front of it as a caching proxy with the README's CDN settings: \`api/\` cached
under \`\$scheme\$proxy_host\$uri\` (the launcher's \`?_t=\` left out of the key) for ${TTL} s,
everything else for 365 days. The demo launcher, built with the cache as its base address, was
started $STARTS times: the first $FRESH on fresh folders (full installs), the others as up-to-date
starts; after every start the folder was compared byte for byte with the published game.

| | launcher → cache | cache → origin |
|---|---|---|
| file list requests | $cache_lists | $origin_lists |
| announcement requests | $cache_announcements | $origin_announcements |
| package requests | $cache_packages | $origin_packages |

The starts took $seconds s, that is $windows list lifetime windows of ${TTL} s: $verdict.
Starts that did not end with the game started on an exact folder: $bad.

Run on $(date -u +%Y-%m-%d) with nginx $(nginx -v 2>&1 | sed 's/.*nginx\///').
DOC
cat docs/cdn.md
[ "$bad" -eq 0 ] && [ "$origin_lists" -le "$windows" ]
