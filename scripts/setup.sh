#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the page's npm packages. Safe to
# run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  # The media engine script's tests: real pictures and sound files (scipy is stubbed there: Debian's
  # python3-scipy needs libboost-dev 1.74, which conflicts with libboost1.81-dev).
  python3-pil python3-numpy python3-soundfile
  python3-jinja2
  libboost1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libsqlite3-dev sqlite3
  libsodium-dev libssl-dev
  libspdlog-dev libfmt-dev
  libre2-dev libpcre2-dev libhowardhinnant-date-dev tzdata
  libicu-dev
  libarchive-dev zlib1g-dev libpoppler-cpp-dev libzip-dev poppler-utils
  libcsv-dev
  tar gzip xz-utils bzip2 zstd
  libstb-dev libwebp-dev libturbojpeg0-dev
  media-types
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdg-utils chromium
  clang libclang-rt-dev lld
  libxdo-dev libxcb1-dev libx11-dev openbox xterm xdotool x11-utils
  # Local-network discovery through the system's mDNS responder; the responder, a message bus and
  # the network tools for the discovery test, which runs them in a network namespace of its own.
  libavahi-client-dev avahi-daemon dbus iproute2 curl
  # E-mail messages (GMime); the mail and calendar servers the connector tests run on loopback.
  libgmime-3.0-dev dovecot-imapd dovecot-core python3-aiosmtpd radicale
  # Real spoken recordings for the speech tests: espeak-ng speaks them, sox makes their other forms.
  espeak-ng sox libsox-fmt-base
  # The sandbox of agents' commands: bubblewrap hides the data folder, slirp4netns gives the command a
  # network of its own without this computer's loopback; its tests call curl inside it.
  bubblewrap slirp4netns curl
)
# Debian's Node.js and npm, unless a node is already there.
if ! command -v node > /dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's libraries, fonts and build tools, as the lock file names them.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
  touch node_modules
fi
