#!/bin/sh
# The portable tree's promise, checked on every ELF file its runtime component installs: it needs
# only libraries from the list below (long-stable sonames every desktop Linux has) and no glibc
# symbol version newer than MAX_GLIBC (Ubuntu 22.04's).
#   portable_tree_test.sh BUILD_DIR [MAX_GLIBC]
set -eu
build=$1
max=${2:-2.35}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component runtime --strip > /dev/null

allowed='libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1
libgcc_s.so.1 libz.so.1 libpng16.so.16 libglib-2.0.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libgmodule-2.0.so.0
libcairo.so.2 libcairo-gobject.so.2 libpango-1.0.so.0 libpangocairo-1.0.so.0 libpangoft2-1.0.so.0 libharfbuzz.so.0
libfontconfig.so.1 libfreetype.so.6 libgtk-3.so.0 libgdk-3.so.0 libgdk_pixbuf-2.0.so.0 libatk-1.0.so.0
libpolkit-gobject-1.so.0 libpolkit-agent-1.so.0 libX11.so.6 libwayland-client.so.0 libgtk-layer-shell.so.0
libsecret-1.so.0 libfido2.so.1 libcrypto.so.3 librsvg-2.so.2 libxml2.so.2 libexpat.so.1 libudev.so.1'

failed=0
checked=0
for file in $(find "$prefix" -type f); do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  name=${file#"$prefix"/}
  for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $(echo $allowed) " in
      *" $needed "*) ;;
      *) echo "$name needs $needed, which is not on the list"; failed=1 ;;
    esac
  done
  newest=$(objdump -T "$file" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  if [ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$newest" "$max" | sort -V | tail -n 1)" != "$max" ]; then
    echo "$name needs GLIBC_$newest: $(objdump -T "$file" | grep "GLIBC_$newest" | awk '{print $NF}' | tr '\n' ' ')"
    failed=1
  fi
done
[ "$checked" -gt 0 ] || { echo "no ELF file installed"; exit 1; }
[ "$failed" -eq 0 ] && echo "$checked ELF files need only listed libraries and glibc up to $max"
exit "$failed"
