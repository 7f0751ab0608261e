#!/usr/bin/env bash
# ./run bench: the launcher's speed, memory and resume figures beside their baselines.
#
# Builds a release launcher whose default tenant points at http://127.0.0.1:$BENCH_PORT, generates
# the test games (about 1.1 GiB in 1,000 files; one 1 GiB file; one 128 MiB file; 30,000 tiny files;
# a small game with one package missing), publishes each into its own tree, serves the chosen tree
# with nginx on 127.0.0.1 and lets bench/bench.py measure. Results go to bench/results.md.
# BENCH_RUNS (default 3) sets the runs per figure; BENCH_KEEP=1 keeps the work folder;
# BENCH_ONLY=install,stream,single,resume,noop,window runs only those steps (results are then not written).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${BENCH_PORT:-18718}
BASE_URL="http://127.0.0.1:$PORT"
BUILD=$ROOT/build/bench
SLUG=tessaly
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

# shellcheck source=lib/packages.sh
source "$ROOT/scripts/lib/packages.sh"
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" nginx curl python3 time aria2 xvfb xauth libgl1-mesa-dri)

step() { printf '\n==> %s\n' "$*"; }

install_missing "${BENCH_PACKAGES[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 6)) && build_jobs=6 || build_jobs=$jobs

step "building the release launcher (default tenant $SLUG at $BASE_URL) in $BUILD"
mkdir -p "$BUILD"
python3 demo/demo_tools.py tenants --source config/tenants.json --slug "$SLUG" --base-url "$BASE_URL" \
  --out "$BUILD/bench-tenants.json"
configure() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
    -DLAUNCHER_TENANTS_FILE="$BUILD/bench-tenants.json" -DLAUNCHER_DEFAULT_TENANT="$SLUG" "$@" >/dev/null
}
if [ ! -f "$BUILD/bench-update.pub" ]; then
  # Only the publisher is built before the key exists.
  configure -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=ON
  cmake --build "$BUILD" -j "$build_jobs" --target client-publish
  "$BUILD/client-publish" keygen --out "$BUILD/bench-update" >/dev/null
fi
configure -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=OFF -DLAUNCHER_UPDATE_PUBLIC_KEY="$(cat "$BUILD/bench-update.pub")"
cmake --build "$BUILD" -j "$build_jobs"

WORK=$(mktemp -d /tmp/launcher-bench.XXXXXX)
cleanup() {
  nginx_stop
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/games" "$WORK/trees" "$WORK/nginx" "$WORK/players"
python3 demo/demo_tools.py branding --out "$WORK/branding" >/dev/null

make_tree() {  # make_tree <name> <make_game.py arguments...>
  local name=$1
  shift
  python3 bench/make_game.py --out "$WORK/games/$name" "$@"
  cp "$BUILD/zarn.dylib" "$WORK/games/$name/zarn.dylib"
  "$BUILD/client-publish" publish --game "$WORK/games/$name" --out "$WORK/trees/$name" --base-url "$BASE_URL" \
    --launcher "$BUILD/client" --signing-key "$BUILD/bench-update.key" \
    --branding "$WORK/branding/branding.json" | sed -n 1p  # head would end the publisher with SIGPIPE
}

step "generating and publishing the test games in $WORK"
make_tree game --files 1000 --total-mib 1100
make_tree big --single-mib 1024
make_tree mid --single-mib 128
make_tree tiny --tiny 30000
make_tree fail --files 20 --total-mib 8
# One package of this tree answers 404, so its session ends Failed and the window stays open.
find "$WORK/trees/fail/packages" -name 'Data_g03_*' -delete
ln -s "$WORK/trees/game" "$WORK/current"

step "serving $WORK/current with nginx on 127.0.0.1:$PORT"
export NGINX_LOG_FORMAT='$request_method $request_uri $status $body_bytes_sent $msec $request_time'
nginx_start "$WORK/current" "$PORT" "$WORK/nginx"

step "measuring"
python3 bench/bench.py --work "$WORK" --build "$BUILD" --port "$PORT" --runs "${BENCH_RUNS:-3}" \
  --out "$ROOT/bench/results.md" --only "${BENCH_ONLY:-}"
