#!/usr/bin/env bash
# ./run demo: the launcher end to end against a local static update server.
#
# Builds a demo launcher whose default tenant points at http://127.0.0.1:$DEMO_PORT, publishes a
# generated sample game with client-publish, serves the tree with nginx on 127.0.0.1 and runs the
# launcher on a fresh folder four times: a full install, an up-to-date start, a start after one
# file was changed and republished, and one after every file was touched and republished. The tree
# is signed and the launcher is built with the key, so it also shows a list changed after signing
# being refused. The
# window opens when DISPLAY is set; without it the launcher runs headless. DEMO_KEEP=1 keeps the
# work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${DEMO_PORT:-18717}
BUILD=$ROOT/build/demo
# shellcheck source=lib/demo_build.sh
source "$ROOT/scripts/lib/demo_build.sh"
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

step() { printf '\n==> %s\n' "$*"; }
FAILED=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; FAILED=1; fi
}

install_missing "${DEMO_PACKAGES[@]}"

step "building the demo launcher (default tenant $SLUG at $BASE_URL) in $BUILD"
demo_build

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
demo_make_game "$WORK"

publish() { demo_publish "$WORK"; }
step "publishing it into $TREE"
publish

step "serving the tree with nginx on 127.0.0.1:$PORT"
nginx_start "$TREE" "$PORT" "$WORK/nginx"
check "every package is served and unpacks to its file" python3 demo/demo_tools.py served --base-url "$BASE_URL" --game "$GAME"
check "client-publish verify finds the served tree sound" "$BUILD/client-publish" verify --url "$BASE_URL"
check "the served list's signed statement verifies with the launcher's key" \
  "$BUILD/client-publish" verify --url "$BASE_URL" --public-key-file "$BUILD/demo-update.pub"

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

# grep reads the whole log here: with -q it would stop at the first match, and the SIGPIPE of the
# command writing the log into it would fail the pipeline under pipefail.
asked_for() { nginx_requests_since "$MARK" | grep -F "$1" >/dev/null; }

step "first start on an empty folder: everything is installed"
run_launcher first
check "the folder holds the published game" python3 demo/demo_tools.py installed --published "$GAME" --installed "$PLAYER"
check "the file list was asked for" asked_for '"GET /api/client/v3/filelist?_t='
check "every published file's package was downloaded" test "$PACKAGES_FETCHED" -eq "$(find "$GAME" -type f | wc -l)"
check "the list's signed statement was asked for" asked_for '"GET /api/client/v3/filelist.sig?_t='
check "the accepted list's version was recorded" grep -q '^version [1-9]' "$PLAYER/Data/Launcher/accepted_filelist"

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

step "touching every file, as a fresh copy of the same build would, and republishing"
find "$GAME" -type f -exec touch -d tomorrow {} +
publish

step "fourth start: nothing changed but the times, so nothing is fetched"
run_launcher fourth
check "no package was downloaded" test "$PACKAGES_FETCHED" -eq 0
check "the folder holds the published game" python3 demo/demo_tools.py installed --published "$GAME" --installed "$PLAYER"

step "republishing a change, then serving the previous publish's statement beside the new list"
STATEMENT="$TREE/api/client/v3/filelist.sig"
cp "$STATEMENT" "$WORK/previous.sig"
printf 'demo change the launcher must not install %s\n' "$(date +%s)" >>"$GAME/$CHANGED"
publish
cp "$WORK/previous.sig" "$STATEMENT"
BEFORE_SUM=$(sha256sum "$PLAYER/$CHANGED" | cut -d' ' -f1)

step "fifth start: the list does not match its statement, so it is refused"
run_launcher refused
check "the statement was asked for twice (a publish may have been under way)" \
  test "$(nginx_requests_since "$MARK" | grep -c '"GET /api/client/v3/filelist.sig?_t=' || true)" -eq 2
check "nothing was downloaded" test "$PACKAGES_FETCHED" -eq 0
check "the game files stayed as they were" test "$(sha256sum "$PLAYER/$CHANGED" | cut -d' ' -f1)" = "$BEFORE_SUM"
check "the game started with the files on disk" grep -q '^zarn: count=' "$WORK/refused.log"
check "client-publish verify reports the mismatch" \
  bash -c '! "$1" verify --url "$2" --public-key-file "$3" >/dev/null' _ "$BUILD/client-publish" "$BASE_URL" \
  "$BUILD/demo-update.pub"

nginx_stop
if [ "$FAILED" -ne 0 ]; then
  step "demo finished with failures"
  exit 1
fi
step "demo finished: signed install, up-to-date start, single-file update, refused tampered list and touch-only republish all behaved"
