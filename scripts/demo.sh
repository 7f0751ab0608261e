#!/usr/bin/env bash
# ./run demo: the launcher end to end against a local static update server.
#
# Builds a demo launcher whose default tenant points at http://127.0.0.1:$DEMO_PORT, publishes a
# generated sample game with client-publish, serves the tree with nginx on 127.0.0.1 and runs the
# launcher on a fresh folder three times: a full install, an up-to-date start, and a start after one
# file was changed and republished. The window opens when DISPLAY is set; without it the launcher
# runs headless. DEMO_KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${DEMO_PORT:-18717}
BASE_URL="http://127.0.0.1:$PORT"
BUILD=$ROOT/build/demo
SLUG=tessaly
LAUNCHER_VERSION=3.1.4  # the launcher's own version: the announcement finds it current
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

DEMO_PACKAGES=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libpcre2-dev
  libicu-dev libfmt-dev libstb-dev libimgui-dev libglfw3-dev fonts-dejavu-core libssl-dev libcli11-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev zip unzip nginx curl python3)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "==> installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

step() { printf '\n==> %s\n' "$*"; }
FAILED=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; FAILED=1; fi
}

install_missing "${DEMO_PACKAGES[@]}"
jobs=$(nproc 2>/dev/null || echo 2)

step "building the demo launcher (default tenant $SLUG at $BASE_URL) in $BUILD"
mkdir -p "$BUILD"
python3 demo/demo_tools.py tenants --source config/tenants.json --slug "$SLUG" --base-url "$BASE_URL" \
  --out "$BUILD/demo-tenants.json"
configure() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
    -DLAUNCHER_TENANTS_FILE="$BUILD/demo-tenants.json" -DLAUNCHER_DEFAULT_TENANT="$SLUG" "$@" >/dev/null
}
# The signing key is made once by the publisher itself; the launcher is then built to trust it.
if [ ! -f "$BUILD/demo-update.pub" ]; then
  configure
  cmake --build "$BUILD" -j "$jobs" --target client-publish
  "$BUILD/client-publish" keygen --out "$BUILD/demo-update" >/dev/null
fi
configure -DLAUNCHER_UPDATE_PUBLIC_KEY="$(cat "$BUILD/demo-update.pub")"
cmake --build "$BUILD" -j "$jobs"
for built in client zarn.dylib client-publish; do
  if [ ! -f "$BUILD/$built" ]; then
    echo "the build did not produce $BUILD/$built; the demo needs the launcher, the demo game library and the publisher" >&2
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/launcher-demo.XXXXXX)
cleanup() {
  nginx_stop
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
chmod 755 "$WORK"
GAME=$WORK/published-game
TREE=$WORK/tree
PLAYER=$WORK/player
mkdir -p "$WORK/nginx" "$PLAYER"

step "generating the sample game"
python3 demo/make_sample_game.py --out "$GAME" --seed 7
cp "$BUILD/zarn.dylib" "$GAME/zarn.dylib"
python3 demo/demo_tools.py branding --out "$WORK/branding"

publish() {
  "$BUILD/client-publish" publish --game "$GAME" --out "$TREE" --base-url "$BASE_URL" \
    --launcher "$BUILD/client" --launcher-version "$LAUNCHER_VERSION" --signing-key "$BUILD/demo-update.key" \
    --branding "$WORK/branding/branding.json"
}
step "publishing it into $TREE"
publish

step "serving the tree with nginx on 127.0.0.1:$PORT"
nginx_start "$TREE" "$PORT" "$WORK/nginx"
check "every package is served and unpacks to its file" python3 demo/demo_tools.py served --base-url "$BASE_URL" --game "$GAME"

cp "$BUILD/client" "$PLAYER/client"
if [ -n "${DISPLAY:-}" ]; then MODE="with the window on $DISPLAY"; else MODE="headless (no DISPLAY)"; fi

run_launcher() {  # run_launcher <label>
  local label=$1 log="$WORK/$1.log" status=0
  MARK=$(nginx_request_count)
  echo "  running $PLAYER/client $MODE"
  if [ -n "${DISPLAY:-}" ]; then
    (cd "$PLAYER" && timeout 600 ./client) >"$log" 2>&1 || status=$?
  else
    (cd "$PLAYER" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 600 ./client) >"$log" 2>&1 || status=$?
  fi
  echo "  launcher exit status: $status"
  echo "  launcher and game output:"
  sed 's/^/    | /' "$log" | tail -n 25
  [ -f "$PLAYER/error.log" ] && { echo "  error.log:"; sed 's/^/    | /' "$PLAYER/error.log"; echo; }
  PACKAGES_FETCHED=$(nginx_requests_since "$MARK" | grep -c '"GET /packages/' || true)
  echo "  requests served: $(nginx_requests_since "$MARK" | wc -l), package downloads: $PACKAGES_FETCHED"
  return 0
}

asked_for() { nginx_requests_since "$MARK" | grep -qF "$1"; }

step "first start on an empty folder: everything is installed"
run_launcher first
check "the folder holds the published game" python3 demo/demo_tools.py installed --published "$GAME" --installed "$PLAYER"
check "the file list was asked for" asked_for '"GET /api/client/v3/filelist?_t='
check "every published file's package was downloaded" test "$PACKAGES_FETCHED" -eq "$(find "$GAME" -type f | wc -l)"

step "second start: everything is up to date"
run_launcher second
check "the file list was asked for" asked_for '"GET /api/client/v3/filelist?_t='
check "no package was downloaded" test "$PACKAGES_FETCHED" -eq 0

step "changing one file and republishing"
CHANGED="tiledata.mul"
printf 'demo change %s\n' "$(date +%s)" >>"$GAME/$CHANGED"
publish

step "third start: only the changed file is fetched"
run_launcher third
echo "  package requests:"
nginx_requests_since "$MARK" | grep '"GET /packages/' | sed 's/^/    | /' || true
check "exactly one package was downloaded" test "$PACKAGES_FETCHED" -eq 1
check "it was the changed file's" asked_for "\"GET /packages/$CHANGED."
check "the folder holds the republished game" python3 demo/demo_tools.py installed --published "$GAME" --installed "$PLAYER"

nginx_stop
if [ "$FAILED" -ne 0 ]; then
  step "demo finished with failures"
  exit 1
fi
step "demo finished: install, up-to-date start and single-file update all behaved"
