#!/usr/bin/env bash
# Runs COMMAND with Debian 12's own Node.js 18 first on PATH, for checking that the package and
# its tests run on the oldest Node.js they support where a newer one is installed:
#   node/testing/debian_node18.sh node --test node/tests/*.test.js
# Debian's packages are fetched with apt-get download into build/debian-node18/ and unpacked
# there; their Node.js reads some built-in modules from /usr/share/nodejs, which is bound to the
# unpacked copy in a mount namespace of the command's own (so this needs root).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=$root/build/debian-node18
version=$(apt-cache madison nodejs | awk -F'|' '$2 ~ /^ *18\./ {gsub(/ /, "", $2); print $2; exit}')
[ -n "$version" ] || { echo "debian_node18: no Node.js 18 in the package lists (apt-get update?)" >&2; exit 1; }
if [ ! -x "$cache/unpacked/usr/bin/node" ]; then
  mkdir -p "$cache"
  (cd "$cache" && apt-get download -qq "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer node-undici 2>/dev/null)
  for deb in "$cache"/*.deb; do dpkg-deb -x "$deb" "$cache/unpacked"; done
  mkdir -p "$cache/bin"
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$cache/unpacked/usr/lib/x86_64-linux-gnu" "$cache/unpacked/usr/bin/node" > "$cache/bin/node"
  chmod +x "$cache/bin/node"
fi

created=
if [ ! -e /usr/share/nodejs ]; then mkdir /usr/share/nodejs; created=1; fi
status=0
unshare -m sh -c 'mount --bind "$0/unpacked/usr/share/nodejs" /usr/share/nodejs && PATH="$0/bin:$PATH" exec "$@"' "$cache" "$@" || status=$?
if [ -n "$created" ]; then rmdir /usr/share/nodejs; fi
exit "$status"
