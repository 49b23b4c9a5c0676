#!/usr/bin/env bash
# The SKF part of the demo, also run alone: installs what it lacks, builds the SKF library,
# the virtual key and skfdemo, serves a virtual key formatted for PKCS#11 as /dev/hidrawN in
# a mount namespace of its own, and has skfdemo create an application and a container on
# it, generate an SM2 signing pair and sign the SM3 hash of a message over the signer's
# identity "1234567812345678"; OpenSSL verifies the signature with the exported public key.
# Everything it makes goes on every exit. Needs root (it asks sudo for the namespace
# otherwise). JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-common.sh

if [[ ${QXK_DEMO_NAMESPACE:-} != 1 ]]; then
  demo_prepare QXK40652_GM virtualkey skfdemo
  demo_in_namespace "$0" "$@"
  exit
fi

library="$dir/src/skf/libQXK40652_GM.so"
skfdemo="$dir/tools/skfdemo/skfdemo"
signer_id="1234567812345678"
demo_serve_key "QXK SKF Demo"

step "skfdemo: an application, a container and an SM2 signature through the SKF library"
printf 'Signed on the virtual key by the QXK40652 SKF library.\n' >"$work/message.txt"
"$skfdemo" "$library" "$so_pin" "$user_pin" "$work/message.txt" "$work/public.pem" \
  "$work/message.sig"

step "OpenSSL: verify the SM2 signature over SM3 with the signer's identity $signer_id"
openssl dgst -sm3 -verify "$work/public.pem" -sigopt "distid:$signer_id" \
  -signature "$work/message.sig" "$work/message.txt"
