#!/usr/bin/env bash
# ./run fuzz [seconds]: builds every libFuzzer target with clang and runs each for the given time
# (60 s by default) from its committed seed corpus; findings land in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/packages.sh
source scripts/lib/packages.sh
seconds=${1:-60}
# clang with libFuzzer and its sanitizer runtimes beside what every build needs.
install_missing "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/findings build/fuzz/corpus
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "==> $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -artifact_prefix="build/fuzz/findings/$name-" \
      -print_final_stats=1 "$corpus" 2>"build/fuzz/$name.log"; then
    echo "    FINDING: see build/fuzz/$name.log and build/fuzz/findings/"
    status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "build/fuzz/$name.log" | sed 's/^/    /' || true
done
exit $status
