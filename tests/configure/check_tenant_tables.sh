#!/usr/bin/env bash
# Configures the tenant-table project with broken tables and expects each to stop with a message
# that says what is wrong; the product table must pass.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
good="$src/config/tenants.json"
failures=0

configure() {  # tenants-file slug key [more -D options]
  cmake -S "$src/tests/configure" -B "$work/b" -DLAUNCHER_SOURCE_DIR="$src" -DTENANTS="$1" -DSLUG="$2" -DKEY="$3" \
    "${@:4}" >"$work/out" 2>&1
}

expect_fail() {  # name expected-text tenants-file [slug] [key]
  rm -rf "$work/b"
  if configure "$3" "${4:-tessaly}" "${5:-}"; then
    echo "FAIL $1: configure succeeded"; failures=$((failures + 1))
  elif ! tr -s ' \n' '  ' <"$work/out" | grep -q -- "$2"; then
    echo "FAIL $1: message lacks '$2'"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

edit() {  # python expression over the list `rows` -> file
  python3 - "$good" "$work/$1.json" "$2" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))
exec(sys.argv[3])
open(sys.argv[2], "w").write(rows if isinstance(rows, str) else json.dumps(rows))
PY
  echo "$work/$1.json"
}

rm -rf "$work/b"
if configure "$good" tessaly ""; then echo "ok   product table"; else echo "FAIL product table"; cat "$work/out"; failures=$((failures + 1)); fi
rm -rf "$work/b"
if configure "$good" TESSALY ""; then echo "ok   default slug in capitals"; else echo "FAIL capitals"; failures=$((failures + 1)); fi

expect_fail "not JSON" "not valid JSON" "$(edit notjson 'rows = "[{"')"
expect_fail "not an array" "must be a JSON array" "$(edit object 'rows = {"a": 1}')"
expect_fail "eleven rows" "exactly 12 rows, found 11" "$(edit eleven 'rows = rows[:11]')"
expect_fail "row not an object" "row 3: must be an object" "$(edit scalar 'rows[3] = 5')"
expect_fail "missing member" "must have exactly the members" "$(edit missing 'del rows[2]["flag"]')"
expect_fail "slug not a string" "member 'slug' must be a string" "$(edit slugnum 'rows[0]["slug"] = 7')"
expect_fail "port out of range" "server_port must be an integer from 0 to 65535" "$(edit port 'rows[4]["server_port"] = 70000')"
expect_fail "flag not boolean" "member 'flag' must be true or false" "$(edit flag 'rows[5]["flag"] = "yes"')"
expect_fail "bad address" "must be a dotted IPv4 address" "$(edit addr 'rows[6]["server_address"] = "example.org"')"
expect_fail "trailing slash" "without a trailing slash" "$(edit slash 'rows[7]["base_url"] = "https://x.example/"')"
expect_fail "duplicate slug" "appears twice" "$(edit dup 'rows[8]["slug"] = rows[9]["slug"]')"
expect_fail "unknown default" "matches no slug" "$good" "nowhere"
expect_fail "short key" "must be 64 hexadecimal digits" "$good" tessaly "abcd"

# A release build needs the update key, unless told on purpose to go without (with a warning).
key=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
rm -rf "$work/b"
if configure "$good" tessaly "" -DBUILD_TYPE=Release; then
  echo "FAIL release without key: configure succeeded"; failures=$((failures + 1))
elif ! tr -s ' \n' '  ' <"$work/out" | grep -q -- "client-publish keygen"; then
  echo "FAIL release without key: message lacks keygen"; cat "$work/out"; failures=$((failures + 1))
else
  echo "ok   release without key"
fi
for ok in "-DBUILD_TYPE=Release -DKEY=$key" "-DBUILD_TYPE=Debug" "-DBUILD_TYPE=Release -DALLOW_UNSIGNED=ON"; do
  rm -rf "$work/b"
  # shellcheck disable=SC2086
  if configure "$good" tessaly "" $ok; then echo "ok   $ok"; else echo "FAIL $ok"; cat "$work/out"; failures=$((failures + 1)); fi
done
if ! grep -q "LAUNCHER_ALLOW_UNSIGNED_UPDATES=ON" "$work/out"; then
  echo "FAIL the override prints no warning"; failures=$((failures + 1))
fi
rm -rf "$work/b"
if configure "$good" tessaly "" -DLAUNCHER_VERSION=3.x || ! grep -q "must be numbers separated by dots" "$work/out"; then
  echo "FAIL bad version"; cat "$work/out"; failures=$((failures + 1))
else
  echo "ok   bad version"
fi

exit $((failures > 0))
