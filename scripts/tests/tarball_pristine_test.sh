#!/bin/sh
# Run inside a pristine root (scripts/pristine-root) with the npm tarball, installed_smoke.js and an
# OCR fixture in the current folder: with only Debian's nodejs and the long-stable desktop
# libraries the portable tree may need installed, the tarball unpacked into a fresh application
# runs every program and addon.
set -eu
fail() { echo "tarball-pristine: $*" >&2; exit 1; }

# The Debian 12 names; Debian 13's renamed packages (libglib2.0-0t64, ...) provide them.
libraries="libglib2.0-0 libcairo2 libpango-1.0-0 libpangocairo-1.0-0 libgtk-3-0 libgtk-layer-shell0
  libpng16-16 zlib1g libpolkit-gobject-1-0 libpolkit-agent-1-0 librsvg2-2 libsecret-1-0 libfido2-1
  libssl3 libx11-6 libwayland-client0 fonts-quicksand fonts-inter adwaita-icon-theme"
apt-get -o DPkg::Lock::Timeout=600 update > apt.log 2>&1 || { cat apt.log >&2; fail "apt-get update failed"; }
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends nodejs $libraries > apt.log 2>&1 ||
  { cat apt.log >&2; fail "apt-get install failed"; }

package=app/node_modules/@vondrel/native
mkdir -p "$package"
echo '{"name":"app","version":"1.0.0","private":true}' > app/package.json
tar -xzf vondrel-native-*.tgz --strip-components=1 -C "$package"
. /etc/os-release
echo "tarball-pristine: $PRETTY_NAME, Node.js $(node --version), glibc $(ldd --version | head -n 1 | awk '{print $NF}')"
node installed_smoke.js "$package" umlauts.png
