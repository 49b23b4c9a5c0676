/*
 * Runs MD5 and SHA-1 over the same bytes; Final writes the MD5 digest at offset 0 and the SHA-1
 * digest at offset 16.
 */
#include "softcrypto/Ssl3ShaMd5.h"

void CSSL3SHAMD5::Init() {
    m_md5.Init();
    m_sha1.Init();
}

void CSSL3SHAMD5::Update(const std::uint8_t* data, std::uint32_t length) {
    m_md5.Update(data, length);
    m_sha1.Update(data, length);
}

void CSSL3SHAMD5::Final(std::uint8_t* digest) {
    m_md5.Final(digest);
    m_sha1.Final(digest + CMD5::kDigestLength);
}
