#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need; only the
# missing ones, so a second run is quick and nothing installed gets upgraded.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libp11-kit-dev p11-kit
  libpcsclite-dev pcscd vsmartcard-vpcd
  libfuse3-dev fuse3
  qt6-base-dev
  opensc python3-pykcs11 libengine-pkcs11-openssl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
