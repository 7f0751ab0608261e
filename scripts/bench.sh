#!/usr/bin/env bash
# ./run bench: the launcher's speed, memory and resume figures beside their baselines.
#
# Builds a release launcher whose default tenant points at http://127.0.0.1:$BENCH_PORT (and, when
# the build has the option, a second one with -DLAUNCHER_TEST_SKIP_SYNCS=ON), serves the work folder
# with nginx on 127.0.0.1 and lets bench/bench.py generate, publish, measure and delete each shape in
# turn: the generated game (1.1 GiB in 1,000 files), 1,202 files mostly under 2 MiB, 30,000 files of
# 1 to 64 KiB, the largest list the 10 MiB cap admits, one 4 GiB file, a 1 GiB package (one stream
# and resume) and the window (first frame, idle CPU) under Xvfb. The shapes need up to ~16 GiB of free
# disk at once in the work folder ($TMPDIR, default /tmp). Results go to bench/results.md.
#
#   BENCH_RUNS=3      runs per figure (no-op checks and the first frame take at least 5)
#   BENCH_SCALE=1     file counts and sizes times this; BENCH_SCALE=0.05 is a quick run of a few minutes
#   BENCH_ONLY=...    only these steps: game,mixed,small,list,huge,big,window,delta
#   BENCH_DELTA_MIB=512  size of the delta bench's big file
#   BENCH_NOSYNC=0    skip the launcher without syncs even when the option exists
#   BENCH_KEEP=1      keep the work folder
# A partial run (BENCH_ONLY, BENCH_SCALE ≠ 1 or fewer than 3 runs) writes build/bench/results-partial.md
# instead of bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${BENCH_PORT:-18718}
BASE_URL="http://127.0.0.1:$PORT"
BUILD=$ROOT/build/bench
NOSYNC_BUILD=$ROOT/build/bench-nosync
SLUG=tessaly
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

# shellcheck source=lib/packages.sh
source "$ROOT/scripts/lib/packages.sh"
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" nginx curl python3 aria2 xvfb xauth libgl1-mesa-dri zsync time)

step() { printf '\n==> %s\n' "$*"; }

install_missing "${BENCH_PACKAGES[@]}"
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 6)) && build_jobs=6 || build_jobs=$jobs

step "building the release launcher (default tenant $SLUG at $BASE_URL) in $BUILD"
mkdir -p "$BUILD"
python3 demo/demo_tools.py tenants --source config/tenants.json --slug "$SLUG" --base-url "$BASE_URL" \
  --out "$BUILD/bench-tenants.json"
configure() {  # configure <build folder> <options...>
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
    -DLAUNCHER_TENANTS_FILE="$BUILD/bench-tenants.json" -DLAUNCHER_DEFAULT_TENANT="$SLUG" "$@" >/dev/null
}
if [ ! -f "$BUILD/bench-update.pub" ]; then
  # Only the publisher is built before the key exists.
  configure "$BUILD" -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=ON
  cmake --build "$BUILD" -j "$build_jobs" --target client-publish
  "$BUILD/client-publish" keygen --out "$BUILD/bench-update" >/dev/null
fi
KEY_OPTIONS=(-DLAUNCHER_ALLOW_UNSIGNED_UPDATES=OFF -DLAUNCHER_UPDATE_PUBLIC_KEY="$(cat "$BUILD/bench-update.pub")")
configure "$BUILD" "${KEY_OPTIONS[@]}"
cmake --build "$BUILD" -j "$build_jobs"

# The same launcher with its syncs off, to show what the durable commit costs; only builds that
# have the option get it.
NOSYNC_CLIENT=""
NOSYNC_NOTE=""
if [ "${BENCH_NOSYNC:-1}" = 0 ]; then
  NOSYNC_NOTE="BENCH_NOSYNC=0"
elif grep -rqs --include=CMakeLists.txt --include='*.cmake' LAUNCHER_TEST_SKIP_SYNCS CMakeLists.txt cmake src; then
  step "building the launcher with -DLAUNCHER_TEST_SKIP_SYNCS=ON in $NOSYNC_BUILD"
  # The option is refused for release build types; the same optimisation under type "None" keeps
  # the syncs the only difference.
  configure "$NOSYNC_BUILD" "${KEY_OPTIONS[@]}" -DLAUNCHER_TEST_SKIP_SYNCS=ON -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="-O3 -DNDEBUG" -DCMAKE_CXX_FLAGS="-O3 -DNDEBUG"
  cmake --build "$NOSYNC_BUILD" -j "$build_jobs" --target client
  NOSYNC_CLIENT=$NOSYNC_BUILD/client
else
  NOSYNC_NOTE="this build has no LAUNCHER_TEST_SKIP_SYNCS option"
  echo "no LAUNCHER_TEST_SKIP_SYNCS option in this build: the launcher without syncs is not measured"
fi

# Stamps the window's creation and first presented frame from outside the launcher (LD_PRELOAD).
SHIM=$BUILD/first_frame.so
cc -O2 -Wall -Wextra -shared -fPIC -o "$SHIM" bench/first_frame.c -ldl
# The least a GLFW window costs on the same display, timed beside the launcher's.
FLOOR=$BUILD/window_floor
cc -O2 -Wall -Wextra -o "$FLOOR" bench/window_floor.c -lglfw -lGL

WORK=$(mktemp -d "${TMPDIR:-/tmp}/launcher-bench.XXXXXX")
cleanup() {
  nginx_stop
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/games" "$WORK/trees" "$WORK/nginx" "$WORK/players"
python3 demo/demo_tools.py branding --out "$WORK/branding" >/dev/null
mkdir -p "$WORK/trees/empty"
ln -s "$WORK/trees/empty" "$WORK/current"

step "serving $WORK/current with nginx on 127.0.0.1:$PORT"
export NGINX_LOG_FORMAT='$request_method $request_uri $status $body_bytes_sent $msec $request_time'
nginx_start "$WORK/current" "$PORT" "$WORK/nginx"

step "measuring ($(df -h --output=avail "$WORK" | tail -1 | tr -d ' ') free in $WORK)"
# BENCH_ONLY may name "delta" beside bench.py's steps: the delta figures are a script of their own.
ONLY=${BENCH_ONLY:-}
RUN_DELTA=1
if [ -n "$ONLY" ]; then
  case ",$ONLY," in *,delta,*) ;; *) RUN_DELTA=0 ;; esac
  ONLY=$(echo ",$ONLY," | sed 's/,delta,/,/g; s/^,//; s/,$//')
fi
if [ -z "${BENCH_ONLY:-}" ] || [ -n "$ONLY" ]; then
  python3 bench/bench.py --work "$WORK" --build "$BUILD" --port "$PORT" --runs "${BENCH_RUNS:-3}" \
    --scale "${BENCH_SCALE:-1}" --branding "$WORK/branding/branding.json" --first-frame-shim "$SHIM" --window-floor "$FLOOR" \
    --nosync-client "$NOSYNC_CLIENT" --nosync-note "$NOSYNC_NOTE" \
    --out "$ROOT/bench/results.md" --partial-out "$BUILD/results-partial.md" --only "$ONLY"
fi
if [ "$RUN_DELTA" = 1 ]; then
  nginx_stop  # the delta bench serves its own trees on the same port
  step "delta updates of one big file, beside the full package and zsync"
  python3 bench/delta_bench.py --build "$BUILD" --port "$PORT" --size-mib "${BENCH_DELTA_MIB:-512}" \
    --out "$ROOT/bench/delta_results.md"
fi
