/*
 * Turns the key's public key and signature blobs into the forms OpenSSL reads. The public key
 * becomes a fixed DER header followed by X and Y, Base64 encoded in PEM lines of 64 characters.
 * The signature becomes a DER SEQUENCE of two INTEGERs built from r and s.
 */
#include "skfdemo/Sm2Encoding.h"

#include <cstddef>

namespace {

// A 256-bit coordinate or value stands in the last 32 bytes of its 64-byte field.
constexpr std::size_t kFieldSize = 64;
constexpr std::size_t kValueSize = 32;

// SEQUENCE { SEQUENCE { id-ecPublicKey, sm2 }, BIT STRING (no unused bits) 04 ... }.
constexpr std::uint8_t kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                      0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                      0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};

// Each three input bytes give four digits; a final group of one or two bytes is padded with '=' up
// to four.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (left > 2) group |= bytes[i + 2];
        text += kDigits[(group >> 18) & 0x3F];
        text += kDigits[(group >> 12) & 0x3F];
        text += left > 1 ? kDigits[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kDigits[group & 0x3F] : '=';
    }
    return text;
}

// Leading zero bytes are dropped but one byte always stays, and 00 is put back in front when the
// top bit is set so the INTEGER stays positive: a value 00 9A ... gives skip 1 and length 31 + 1 =
// 32.
void AppendInteger(std::vector<std::uint8_t>* der, const std::uint8_t* field) {
    const std::uint8_t* value = field + kFieldSize - kValueSize;
    std::size_t skip = 0;
    while (skip + 1 < kValueSize && value[skip] == 0) ++skip;
    const bool bSignPad = (value[skip] & 0x80) != 0;
    der->push_back(0x02);
    der->push_back(static_cast<std::uint8_t>(kValueSize - skip + (bSignPad ? 1 : 0)));
    if (bSignPad) der->push_back(0x00);
    der->insert(der->end(), value + skip, value + kValueSize);
}

}  // namespace

std::string Sm2PublicKeyPem(const ECCPUBLICKEYBLOB& key) {
    std::vector<std::uint8_t> der(std::begin(kSpkiHead), std::end(kSpkiHead));
    der.insert(der.end(), key.XCoordinate + kFieldSize - kValueSize, key.XCoordinate + kFieldSize);
    der.insert(der.end(), key.YCoordinate + kFieldSize - kValueSize, key.YCoordinate + kFieldSize);
    const std::string body = Base64(der);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // The DER is 27 + 32 + 32 = 91 bytes, so Base64 gives 124 characters: one line of 64 and one
    // of 60.
    for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

std::vector<std::uint8_t> Sm2SignatureDer(const ECCSIGNATUREBLOB& signature) {
    std::vector<std::uint8_t> der;
    AppendInteger(&der, signature.r);
    AppendInteger(&der, signature.s);
    // Each INTEGER takes at most 2 + 33 = 35 bytes, so the content is at most 70 bytes and fits
    // the one-byte short length form.
    der.insert(der.begin(), {0x30, static_cast<std::uint8_t>(der.size())});
    return der;
}
