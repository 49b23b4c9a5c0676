#!/usr/bin/env bash
# The demo: installs what it lacks, builds the PKCS#11 module, the SKF library, the virtual
# key and skfdemo, then runs its two parts, each on a virtual key formatted for PKCS#11 and
# served as /dev/hidrawN in a mount namespace of its own. The PKCS#11 part has pkcs11-tool
# list the slots, log in, generate an RSA-2048 key pair on the key and sign with
# SHA256-RSA-PKCS; the SKF part is scripts/demo-skf.sh. OpenSSL verifies each signature.
# Everything it makes goes on every exit. Needs root (it asks sudo for the namespaces
# otherwise). JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-common.sh

if [[ ${QXK_DEMO_NAMESPACE:-} != 1 ]]; then
  demo_prepare qxk40652_p11 QXK40652_GM virtualkey skfdemo
  demo_in_namespace "$0" "$@"
  QXK_DEMO_PREPARED=1 scripts/demo-skf.sh
  exit
fi

module="$dir/src/pkcs11/libqxk40652_p11.so"
demo_serve_key "QXK Demo"

p11() { pkcs11-tool --module "$module" "$@"; }

step "pkcs11-tool: the slots"
p11 --list-slots

step "pkcs11-tool: log in and generate an RSA-2048 key pair on the key"
p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label demo-key

step "pkcs11-tool: sign with SHA256-RSA-PKCS"
printf 'Signed on the virtual key by the QXK40652 PKCS#11 module.\n' >"$work/data.txt"
p11 --login --pin "$user_pin" --sign --mechanism SHA256-RSA-PKCS --id 01 \
  --input-file "$work/data.txt" --output-file "$work/data.sig"

step "pkcs11-tool: read the public key"
p11 --read-object --type pubkey --id 01 --output-file "$work/public.der"
openssl pkey -pubin -inform DER -in "$work/public.der" -out "$work/public.pem"

step "OpenSSL: verify the signature"
openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/data.sig" "$work/data.txt"
