#!/usr/bin/env bash
# Installs everything the build and the test suite need on Debian 12.
# Safe to run again: apt-get and npm ci leave an up-to-date machine as it is.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang lld libclang-rt-14-dev
  # base libraries
  libboost1.81-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # service clients
  libcurl4-openssl-dev libnghttp2-dev libnats-dev libidn2-dev libarchive-dev libsecret-1-dev
  # X11
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxext-dev libxrandr-dev libxfixes-dev
  libxtst-dev libxcvt-dev
  # the clipboard on a Wayland session (wayland-scanner generates its client),
  # and the headless compositor and clipboard tools its tests run
  libwayland-dev libwayland-bin sway wl-clipboard
  # still images
  libpng-dev libjpeg62-turbo-dev
  # the desktop front end's embedded files (Brotli)
  libbrotli-dev
  # the desktop shell (GTK 3, WebKitGTK 4.1) and the tray library it loads at run time
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1
  # video and audio (libyuv: the screen source's RGB to I420 conversion)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools gstreamer1.0-x
  gstreamer1.0-pulseaudio gstreamer1.0-nice libnice-dev libyuv-dev
  # WebRTC viewers in the connection tests (headless Chromium driven by playwright-core,
  # headless Firefox ESR by puppeteer-core), TURN server
  chromium firefox-esr coturn
  # test services
  nats-server xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-apps x11-utils
  pulseaudio pulseaudio-utils dbus dbus-x11 gnome-keyring libsecret-tools xclip
  protobuf-compiler openssl curl procps iproute2 psmisc
  # the signature oracle of the self-update tests
  minisign
  # container engines for the engine tests (tests/env/engine-up*.sh start them)
  docker.io containerd runc iptables busybox-static
  podman conmon catatonit containernetworking-plugins golang-github-containers-common
  # the project-quota test boots a stock kernel under qemu (see below)
  qemu-system-x86
)

# The engine packages would start a system dockerd where an init system runs;
# the tests start their own on a private socket, so keep services from starting
# during this install (only when no policy is in place already).
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
  trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"

if [ "$made_policy" -eq 1 ]; then
  $SUDO rm -f "$policy"
  trap - EXIT
fi

# The project-quota test needs a kernel with quota support, which the host's
# may lack: Debian's stock kernel, unpacked (not installed) with the modules
# ext4 and project quotas need, for the test to boot under qemu.
test_kernel=/usr/local/lib/torvex/test-kernel
if [ ! -r "$test_kernel/vmlinuz" ]; then
  kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/{print $2; exit}')
  unpack=$(mktemp -d)
  chmod 755 "$unpack"
  (cd "$unpack" && apt-get download "$kernel_pkg")
  dpkg-deb -x "$unpack"/*.deb "$unpack/x"
  release=$(ls "$unpack/x/lib/modules")
  $SUDO mkdir -p "$test_kernel/modules"
  $SUDO cp "$unpack/x/boot/vmlinuz-$release" "$test_kernel/vmlinuz"
  for m in fs/ext4/ext4.ko fs/jbd2/jbd2.ko fs/mbcache.ko fs/quota/quota_v2.ko fs/quota/quota_tree.ko \
           drivers/block/loop.ko lib/crc16.ko crypto/crc32c_generic.ko; do
    $SUDO cp "$unpack/x/lib/modules/$release/kernel/$m" "$test_kernel/modules/"
  done
  rm -rf "$unpack"
fi

# The connection tests' viewer driver. Its browsers are the Debian packages
# above: neither driver may download one of its own.
(cd "$(dirname "$0")/../torvex-server/tests/connection/viewer" &&
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)

# The desktop front end's toolchain and test drivers (its CMake build also runs
# this when node_modules is missing); the browser is Debian's chromium above.
(cd "$(dirname "$0")/../torvex-desktop-app/web" && npm ci --no-audit --no-fund)
