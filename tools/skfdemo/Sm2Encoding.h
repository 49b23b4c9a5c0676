// The two files the SKF demo hands to OpenSSL, written without it: an SM2 public key as
// `openssl pkey -pubout` writes it, and a signature as the DER SEQUENCE of r and s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/SKF.h"

// PEM of the SubjectPublicKeyInfo: id-ecPublicKey over the SM2 curve, the point uncompressed.
std::string Sm2PublicKeyPem(const ECCPUBLICKEYBLOB& key);

// DER of SEQUENCE { INTEGER r, INTEGER s }, each integer at its shortest.
std::vector<std::uint8_t> Sm2SignatureDer(const ECCSIGNATUREBLOB& signature);
