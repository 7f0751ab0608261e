#!/usr/bin/env bash
# ./run stress [kills]: the crash-safety runs with many kills (60 by default: three quarters during
# full installs, a quarter during self-updates), on the debug build (ASan + UBSan), then the
# crash-state check over every power-cut state of its three records (not a sample, as in ./run test).
# LAUNCHER_CRASH_SEED replays a schedule; every run prints the seed it used.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/packages.sh
source scripts/lib/packages.sh
kills=${1:-60}
self_update=$((kills / 4))
install=$((kills - self_update))
install_missing "${BUILD_PACKAGES[@]}" strace python3
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target fault_tests client_e2e_signed client_e2e_next client-publish zarn_demo
echo "==> crash-safety: $install kills during installs, $self_update during self-updates"
LAUNCHER_CRASH_KILLS=$install LAUNCHER_SELF_UPDATE_KILLS=$self_update \
  build/debug/tests/fault_tests --gtest_filter='CrashSafety.*'
echo "==> crash states: every state a power cut could leave during an install, an update and a self-update"
LAUNCHER_CRASH_STATES=0 LAUNCHER_CRASH_STATES_JOBS=$(nproc) ctest --preset debug -R '^crash_states$' -V
