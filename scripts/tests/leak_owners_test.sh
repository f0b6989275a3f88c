#!/usr/bin/env bash
# The sanitizer run's leak sorting: a leak our code allocated, directly or through a library it
# called, fails the run; what Node.js or V8 allocated inside a napi_* call does not.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=/src/vondrel/
report=$(mktemp)
trap 'rm -f "$report"' EXIT

leak() {  # leak NAME FRAME...: one leak paragraph, frames innermost first
  printf 'Direct leak of 64 byte(s) in 1 object(s) allocated from: %s\n' "$1"
  shift
  local n=0
  for frame in "$@"; do printf '    #%d 0x7f00000%d in %s\n' "$n" "$n" "$frame"; n=$((n + 1)); done
  printf '\n'
}

{
  printf '==1==ERROR: LeakSanitizer: detected memory leaks\n\n'
  leak "V8 under napi_create_function" \
    "malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69" \
    "v8::internal::Malloced::operator new(unsigned long) (/usr/lib/x86_64-linux-gnu/libnode.so.108+0x10a2b3c)" \
    "napi_create_function (/usr/lib/x86_64-linux-gnu/libnode.so.108+0x8c1d2e)" \
    "Napi::Function::New(napi_env__*, napi_value__* (*)(napi_env__*, napi_callback_info__*), char const*, void*) ${root}node_modules/node-addon-api/napi-inl.h:2241" \
    "Initialisieren ${root}access_lock_addon/src/addon.cc:125"
  leak "node's own, from an executable installed from npm" \
    "operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95" \
    "(${root}node_modules/node-18/bin/node+0x1e5f3a0)"
  leak "planted in our code" \
    "operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95" \
    "vondrel::access_lock::Authentifizieren(Napi::CallbackInfo const&) ${root}access_lock_addon/src/addon.cc:101" \
    "(${root}node_modules/node-18/bin/node+0x1e5f3a0)"
  leak "through a library our code called" \
    "malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69" \
    "g_malloc (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x5e6d8)" \
    "(${root}build-asan/addons/vondrel_access_lock.node+0x2c1f0)"
  leak "Node.js's OpenSSL" \
    "malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69" \
    "CRYPTO_zalloc (/lib/x86_64-linux-gnu/libcrypto.so.3+0x1b2f3e)" \
    "(/usr/bin/node+0xd8e1f0)"
} >"$report"

out=$(awk -v root="$root" -v node="${root}node_modules/node-18/bin/node" -f "$here/../leak_owners.awk" "$report")
summary=$(tail -n 1 <<<"$out")
fail() { printf 'leak_owners: %s\n%s\n' "$1" "$out" >&2; exit 1; }
[ "$summary" = "leaks 2 3" ] || fail "expected 2 leaks of ours and 3 of node's, got '$summary'"
grep -q 'planted in our code' <<<"$out" || fail "the planted leak is not reported"
grep -q 'through a library our code called' <<<"$out" || fail "the leak through GLib is not reported"
if grep -q 'napi_create_function\|executable installed from npm' <<<"$out"; then fail "node's leaks are reported as ours"; fi
echo "leak_owners: ok"
