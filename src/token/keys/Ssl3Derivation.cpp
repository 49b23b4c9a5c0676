/*
 * SSL 3.0 derivations built from one-shot digests: Digest makes a hash object on the device, feeds
 * the non-empty parts in order, requires a digest of exactly the asked length and releases the
 * object. Ssl3Expand runs SHA-1 then MD5 in each round for 16 bytes per round; Ssl3Md5 is a single
 * MD5.
 */
#include "token/keys/Ssl3Derivation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "device/SecretBytes.h"
#include "token/keys/IHash.h"

namespace {

constexpr std::uint32_t kSha1Length = 20;

// One digest of the parts in order, on a hash object made for it.
QXR Digest(IDevice* device, STDALGID algId, std::initializer_list<Ssl3Bytes> parts,
           std::uint8_t* out, std::uint32_t length) {
    IHash* hash = nullptr;
    QXR status = IHash::CreateIHash(device, algId, &hash);
    if (status != QXR_OK) return status;
    status = hash->Init(algId);
    for (const Ssl3Bytes& part : parts) {
        if (status != QXR_OK) break;
        if (!part.empty())
            status = hash->Update(part.data(), static_cast<std::uint32_t>(part.size()));
    }
    std::uint32_t written = length;
    if (status == QXR_OK) status = hash->Final(out, &written);
    if (status == QXR_OK && written != length) status = QXR_FAILED;
    // Released on every path once created, including a failed Init, Update or Final.
    hash->Release();
    return status;
}

}  // namespace

QXR Ssl3Expand(IDevice* device, Ssl3Bytes secret, Ssl3Bytes first, Ssl3Bytes second,
               std::uint8_t* out, std::uint32_t length) {
    if (!out || length > kSsl3MaxExpansionLength) return QXR_INVALID_PARAM;
    std::array<std::uint8_t, 26> label{};
    CSecretBytes<kSha1Length> inner;
    CSecretBytes<kSsl3Md5Length> block;
    for (std::uint32_t round = 0, done = 0; done < length; ++round) {
        // Round r uses r + 1 copies of 'A' + r, giving "A", "BB", "CCC"; the length bound keeps r
        // at most 25, within the 26-byte label and 'Z'.
        std::fill_n(label.begin(), round + 1, static_cast<std::uint8_t>('A' + round));
        QXR status = Digest(device, STD_ALG_SHA1,
                            {Ssl3Bytes(label.data(), round + 1), secret, first, second},
                            inner.Data(), inner.Size());
        if (status == QXR_OK)
            status = Digest(device, STD_ALG_MD5, {secret, Ssl3Bytes(inner.Data(), inner.Size())},
                            block.Data(), block.Size());
        if (status != QXR_OK) return status;
        // The last round may take only part of a block: 48 bytes come as 16, 16, 16; 40 bytes as
        // 16, 16, 8.
        const std::uint32_t taken = std::min(kSsl3Md5Length, length - done);
        std::memcpy(out + done, block.Data(), taken);
        done += taken;
    }
    return QXR_OK;
}

QXR Ssl3Md5(IDevice* device, Ssl3Bytes a, Ssl3Bytes b, Ssl3Bytes c, std::uint8_t* out) {
    if (!out) return QXR_INVALID_PARAM;
    return Digest(device, STD_ALG_MD5, {a, b, c}, out, kSsl3Md5Length);
}
