// An RSA pair generation whose process stops after any file change on the key, in-process on
// the virtual key: a process started afterwards lists no pair, or the whole pair, whose
// private half signs what OpenSSL verifies with the public half; and it generates the pair
// again in the room the stopped one left.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "softcrypto/OpenSslOracle.h"
#include "token/KeyPairGenFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

struct Listed {
    std::vector<IObject*> publicKeys;
    std::vector<IObject*> privateKeys;
};

class KeyPairGenStop : public KeyPairGenFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x05}));
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(token));
    }

    static Listed KeysOf(IToken* token) {
        Listed listed;
        for (IObject* object : token->GetTokenObjectList(1)) {
            if (ObjectClassOf(*object) == CKO_PUBLIC_KEY) listed.publicKeys.push_back(object);
            if (ObjectClassOf(*object) == CKO_PRIVATE_KEY) listed.privateKeys.push_back(object);
        }
        return listed;
    }

    // Whether the private key signs, by SHA-256 with PKCS#1, what the public key verifies.
    static bool Signs(ISession* session, IObject* privateKey, IObject* publicKey) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (session->SignInit(&mechanism, privateKey) != CKR_OK) return false;
        Bytes data = {'s', 't', 'o', 'p'};
        Bytes signature(256);
        CK_ULONG length = signature.size();
        if (session->Sign(data.data(), data.size(), signature.data(), &length) != CKR_OK)
            return false;
        signature.resize(length);
        const PkeyPtr key = PublicPkey(ValueOf(session, publicKey, CKA_MODULUS),
                                       ValueOf(session, publicKey, CKA_PUBLIC_EXPONENT));
        Bytes hash(SHA256_DIGEST_LENGTH);
        SHA256(data.data(), data.size(), hash.data());
        return key && OpenSslVerifyDigest(key.get(), EVP_sha256(), hash, signature);
    }
};

TEST_F(KeyPairGenStop, AfterEveryFileChangeNoPairOrAWholeOneIsListed) {
    // The uninterrupted generation counts its file changes.
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    std::size_t changes = 0;
    ASSERT_NO_FATAL_FAILURE(CountChangesOfAGeneration(&changes));
    ASSERT_GE(changes, 2u);

    for (std::size_t allowed = 0; allowed <= changes; ++allowed) {
        SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(changes) + " changes");
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        {
            CTransportDevice* transport = nullptr;
            ISession* killed = UserSession(&transport);
            ASSERT_NE(killed, nullptr);
            transport->StopAfterFileChanges(allowed);
            const CK_RV rv = Generate(killed, "Stopped");
            EXPECT_EQ(rv == CKR_OK, allowed == changes) << std::hex << rv;
        }
        ISession* next = UserSession();
        ASSERT_NE(next, nullptr);
        Listed listed = KeysOf(next->GetIToken());
        ASSERT_EQ(listed.publicKeys.size(), listed.privateKeys.size());
        ASSERT_LE(listed.privateKeys.size(), 1u);
        const bool whole = !listed.privateKeys.empty();
        if (whole)
            EXPECT_TRUE(Signs(next, listed.privateKeys[0], listed.publicKeys[0]));
        else
            EXPECT_LT(allowed, changes) << "the finished generation's pair is listed";

        // The next process generates the pair in what the stopped one left.
        ASSERT_EQ(Generate(next, "Next"), CKR_OK);
        listed = KeysOf(next->GetIToken());
        EXPECT_EQ(listed.privateKeys.size(), whole ? 2u : 1u);
        for (IObject* privateKey : listed.privateKeys)
            EXPECT_EQ(ValueOf(next, privateKey, CKA_SIGN), Bytes{CK_TRUE});
    }
}

}  // namespace
