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

#include "device/cache/FileInAppCache.h"
#include "softcrypto/OpenSslOracle.h"
#include "token/CardObjectFixture.h"
#include "token/SessionFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

struct Listed {
    std::vector<IObject*> publicKeys;
    std::vector<IObject*> privateKeys;
};

class KeyPairGenStop : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x05}));
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        char serial[kMaxTokenSerialLength + 1] = {};
        std::uint32_t length = sizeof serial;
        ASSERT_EQ(token->GetSN(serial, &length), QXR_OK);
        m_serial.assign(serial, length);
    }

    // The key as it was before the generation, and no cached file of it: the caches of
    // the user's processes hold what a key wrote, and this one goes back in time.
    void RestartKey() {
        for (IToken* token : m_tokens) {
            token->CloseAllSessions();
            token->Release();
        }
        m_tokens.clear();
        const auto length = static_cast<std::uint32_t>(m_serial.size());
        CFileInAppShareMemory::GetInstance()->RemoveFileInApp(m_serial.c_str(), length, 0);
        CLargeFileInAppShareMemory::GetInstance()->Invalidate(m_serial.c_str(), length, 0);
        const std::filesystem::path state = m_folder.Path() / "key.state";
        std::filesystem::copy_file(m_folder.Path() / "start.state", state,
                                   std::filesystem::copy_options::overwrite_existing);
        QXR status = QXR_OK;
        m_card = CVirtualCard::Open(state, &status);
        ASSERT_NE(m_card, nullptr) << std::hex << status;
    }

    // A logged-in read-write session of a process of its own.
    ISession* UserSession(CTransportDevice** transport = nullptr) {
        IToken* token = OpenToken(DEVICE_TYPE_HID, transport);
        ISession* session = token ? Open(token, kRW) : nullptr;
        if (session) {
            EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        }
        return session;
    }

    static CK_RV Generate(ISession* session, const char* label) {
        CObjectTemplate publicAttributes, privateAttributes;
        publicAttributes.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true).ULong(CKA_MODULUS_BITS, 1024);
        publicAttributes.Text(CKA_LABEL, label);
        privateAttributes.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        privateAttributes.Text(CKA_LABEL, label);
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        return session->GenerateKeyPair(&mechanism, publicAttributes.Data(),
                                        publicAttributes.Count(), privateAttributes.Data(),
                                        privateAttributes.Count(), &publicKey, &privateKey);
    }

    static Listed KeysOf(IToken* token) {
        Listed listed;
        for (IObject* object : token->GetTokenObjectList(1)) {
            if (ObjectClassOf(*object) == CKO_PUBLIC_KEY) listed.publicKeys.push_back(object);
            if (ObjectClassOf(*object) == CKO_PRIVATE_KEY) listed.privateKeys.push_back(object);
        }
        return listed;
    }

    static Bytes ValueOf(ISession* session, IObject* object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        if (session->GetAttributeValue(object, &read, 1) != CKR_OK) return {};
        Bytes value(read.ulValueLen);
        read.pValue = value.data();
        if (session->GetAttributeValue(object, &read, 1) != CKR_OK) return {};
        value.resize(read.ulValueLen);
        return value;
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

    TempFolder m_folder;
    std::string m_serial;
};

TEST_F(KeyPairGenStop, AfterEveryFileChangeNoPairOrAWholeOneIsListed) {
    // The uninterrupted generation counts its file changes.
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    std::size_t changes = 0;
    {
        CTransportDevice* transport = nullptr;
        ISession* writer = UserSession(&transport);
        ASSERT_NE(writer, nullptr);
        transport->ForgetExchanges();
        ASSERT_EQ(Generate(writer, "Stopped"), CKR_OK);
        for (const CardExchange& exchange : transport->Exchanges())
            if (IsFileChange(exchange.command)) ++changes;
        ASSERT_GE(changes, 2u);
    }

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
