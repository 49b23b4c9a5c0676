#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need; only the
# missing ones, so a second run is quick and nothing installed gets upgraded.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libp11-kit-dev p11-kit
  libpcsclite-dev pcscd vsmartcard-vpcd
  libfuse3-dev fuse3
  qt6-base-dev fonts-dejavu-core fonts-wqy-microhei  # fonts: the dialogs' screenshots
  qt6-translations-l10n  # Qt's own texts (message box buttons) in Chinese
  libqt6svg6  # Qt's SVG image and icon plugins: the manager's icon is an SVG
  desktop-file-utils  # checks the desktop entries
  opensc python3-pykcs11 libengine-pkcs11-openssl softhsm2 libnss3-tools gnutls-bin
  xvfb x11-utils wmdocker  # an X11 system tray for the device monitor's icon
  clang libclang-rt-dev  # the fuzz targets
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The HID tests serve the virtual key through FUSE: load it where it is a module and
# make its device node where none was made.
if [[ ! -e /dev/fuse ]]; then
  grep -qw fuse /proc/filesystems || $sudo modprobe fuse 2>/dev/null || true
  [[ -e /dev/fuse ]] || $sudo mknod -m 0666 /dev/fuse c 10 229 || true
fi
