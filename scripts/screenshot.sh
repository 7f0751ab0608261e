#!/usr/bin/env bash
# ./run screenshot: docs/window.png, the real updater window in the middle of an update, and
# docs/window-failed.png and docs/window-updated.png, a failed session and a finished update as the
# window's rendered-frame test draws them.
#
# Builds the demo launcher, publishes the sample game and serves it with nginx slowed down (per
# connection) so the downloads take a while, runs the launcher on a fresh folder with its window on
# a private Xvfb, and grabs the window a few seconds into the downloads. Everything it starts is
# stopped by process id. SCREENSHOT_OUT changes the output file, SCREENSHOT_DELAY the seconds
# between the first part file and the grab, SCREENSHOT_RATE nginx's rate per connection.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PORT=${DEMO_PORT:-18717}
BUILD=$ROOT/build/demo
OUT=${SCREENSHOT_OUT:-$ROOT/docs/window.png}
DELAY=${SCREENSHOT_DELAY:-4}
RATE=${SCREENSHOT_RATE:-128k}
TITLE="Brimvale Updater"
# shellcheck source=lib/demo_build.sh
source "$ROOT/scripts/lib/demo_build.sh"
# shellcheck source=lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"

step() { printf '==> %s\n' "$*"; }

install_missing "${DEMO_PACKAGES[@]}" xvfb xauth libgl1-mesa-dri x11-utils imagemagick
step "building the demo launcher in $BUILD"
demo_build

WORK=$(mktemp -d /tmp/launcher-screenshot.XXXXXX)
XVFB_PID=""
LAUNCHER_PID=""
stop_pid() {  # stop_pid <pid>: ends a process this script started and reaps it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [ -z "$LAUNCHER_PID" ] || stop_pid "$LAUNCHER_PID"
  nginx_stop
  [ -z "$XVFB_PID" ] || stop_pid "$XVFB_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/nginx" "$WORK/player"

step "publishing the sample game"
demo_make_game "$WORK" >/dev/null
demo_publish "$WORK" >/dev/null
step "serving it with nginx on 127.0.0.1:$PORT at $RATE per connection"
NGINX_LIMIT_RATE=$RATE nginx_start "$WORK/tree" "$PORT" "$WORK/nginx"

# A display number nobody uses; Xvfb listens on its local socket only.
start_xvfb() {
  local n
  for n in $(seq 140 199); do
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -br >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 100); do
      if xwininfo -display ":$n" -root >/dev/null 2>&1; then
        SHOT_DISPLAY=":$n"
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$XVFB_PID"
    XVFB_PID=""
  done
  echo "Xvfb did not start; its log:" >&2
  cat "$WORK/xvfb.log" >&2 || true
  return 1
}
start_xvfb
step "running the launcher on $SHOT_DISPLAY"
cp "$BUILD/client" "$WORK/player/client"
(cd "$WORK/player" && DISPLAY=$SHOT_DISPLAY exec env -u WAYLAND_DISPLAY ./client) >"$WORK/launcher.log" 2>&1 &
LAUNCHER_PID=$!

launcher_gone() {
  if kill -0 "$LAUNCHER_PID" 2>/dev/null; then return 1; fi
  echo "the launcher ended before the shot; its output:" >&2
  cat "$WORK/launcher.log" >&2
  [ ! -f "$WORK/player/error.log" ] || cat "$WORK/player/error.log" >&2
  return 0
}

# Downloads are under way once a package's part file appears.
for _ in $(seq 1 600); do
  if compgen -G "$WORK/player/_update/*.zip.part" >/dev/null; then break; fi
  if launcher_gone; then exit 1; fi
  sleep 0.1
done
if ! compgen -G "$WORK/player/_update/*.zip.part" >/dev/null; then
  echo "no download started within a minute" >&2
  exit 1
fi
# Long enough for the speed and the remaining time to settle.
sleep "$DELAY"
if launcher_gone; then exit 1; fi

info=$(xwininfo -display "$SHOT_DISPLAY" -name "$TITLE")
field() { awk -F: -v k="$1" '$1 ~ k { gsub(/ /, "", $2); print $2 }' <<<"$info"; }
X=$(field "Absolute upper-left X")
Y=$(field "Absolute upper-left Y")
W=$(field "Width")
H=$(field "Height")
step "grabbing the ${W}x${H} window at +$X+$Y"
mkdir -p "$(dirname "$OUT")"
import -display "$SHOT_DISPLAY" -window root -crop "${W}x${H}+${X}+${Y}" +repage "$WORK/window.png"
# Without a compositor the window's transparent corners come out black; give them back their
# transparency (the panel's corner radius is 16).
convert "$WORK/window.png" \( -size "${W}x${H}" xc:none -fill white \
  -draw "roundrectangle 0,0 $((W - 1)),$((H - 1)) 16,16" \) -alpha set -compose DstIn -composite "$OUT"
step "wrote $OUT ($(identify -format '%wx%h' "$OUT"))"

# The end states are drawn from fixed session states by the window's test, on its own Xvfb.
step "rendering a failed session and a finished update"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc 2>/dev/null || echo 2)" --target unit_updater_ui_window >/dev/null
LAUNCHER_SHOT_DIR="$(dirname "$OUT")" "$ROOT/build/debug/tests/unit_updater_ui_window" \
  --gtest_filter='*FailedSessionAndAFinishedUpdate*' >"$WORK/shots.log" 2>&1 || {
  cat "$WORK/shots.log" >&2
  exit 1
}
step "wrote $(dirname "$OUT")/window-failed.png and $(dirname "$OUT")/window-updated.png"
