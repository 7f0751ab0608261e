# The demo launcher and its sample update tree, shared by ./run demo and ./run screenshot.
# Source this file with ROOT, PORT and BUILD set, then:
#   install_missing <packages...>   Debian packages that are not there yet
#   demo_build                           the launcher, the demo game library and the publisher,
#                                        with the default tenant at 127.0.0.1:$PORT
#   demo_make_game <work folder>         the sample game in <work>/published-game, branding in <work>/branding
#   demo_publish <work folder>           (re)publishes that game into <work>/tree

SLUG=tessaly
BASE_URL="http://127.0.0.1:$PORT"

# shellcheck source=packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
DEMO_PACKAGES=("${BUILD_PACKAGES[@]}" nginx curl python3)

demo_configure() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \
    -DLAUNCHER_TENANTS_FILE="$BUILD/demo-tenants.json" -DLAUNCHER_DEFAULT_TENANT="$SLUG" "$@" >/dev/null
}

demo_build() {
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  mkdir -p "$BUILD"
  python3 "$ROOT/demo/demo_tools.py" tenants --source "$ROOT/config/tenants.json" --slug "$SLUG" \
    --base-url "$BASE_URL" --out "$BUILD/demo-tenants.json"
  # The signing key is made once by the publisher itself; the launcher is then built to trust it.
  if [ ! -f "$BUILD/demo-update.pub" ]; then
    # Only the publisher is built before the key exists.
    demo_configure -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=ON
    cmake --build "$BUILD" -j "$jobs" --target client-publish
    "$BUILD/client-publish" keygen --out "$BUILD/demo-update" >/dev/null
  fi
  demo_configure -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=OFF -DLAUNCHER_UPDATE_PUBLIC_KEY="$(cat "$BUILD/demo-update.pub")"
  cmake --build "$BUILD" -j "$jobs"
  local built
  for built in client zarn.dylib client-publish; do
    if [ ! -f "$BUILD/$built" ]; then
      echo "the build did not produce $BUILD/$built; the demo needs the launcher, the demo game library and the publisher" >&2
      return 1
    fi
  done
}

demo_make_game() {
  local work=$1
  python3 "$ROOT/demo/make_sample_game.py" --out "$work/published-game" --seed 7
  cp "$BUILD/zarn.dylib" "$work/published-game/zarn.dylib"
  python3 "$ROOT/demo/demo_tools.py" branding --out "$work/branding"
}

demo_publish() {
  local work=$1
  "$BUILD/client-publish" publish --game "$work/published-game" --out "$work/tree" --base-url "$BASE_URL" \
    --launcher "$BUILD/client" --signing-key "$BUILD/demo-update.key" \
    --branding "$work/branding/branding.json"
}
