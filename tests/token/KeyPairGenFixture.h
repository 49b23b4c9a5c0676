// A key that goes back to the state it saved as "start.state", for tests of what a process
// stopped part way through an RSA pair generation leaves: logged-in sessions of processes of
// their own, and the generation itself.
#pragma once

#include <filesystem>
#include <string>

#include "device/cache/FileInAppCache.h"
#include "support/TempFolder.h"
#include "token/CardObjectFixture.h"
#include "token/SessionFixture.h"

class KeyPairGenFixture : public SessionFixture {
protected:
    // The serial of the key the token is of, whose cached files RestartKey drops.
    void KeepSerialOf(IToken* token) {
        char serial[kMaxTokenSerialLength + 1] = {};
        std::uint32_t length = sizeof serial;
        ASSERT_EQ(token->GetSN(serial, &length), QXR_OK);
        m_serial.assign(serial, length);
    }

    // The key as it was at the start, and no cached file of it: the caches of the user's
    // processes hold what a key wrote, and this one goes back in time.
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

    // An attribute's value as the session reads it back; empty when it cannot.
    static Bytes ValueOf(ISession* session, IObject* object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        if (session->GetAttributeValue(object, &read, 1) != CKR_OK) return {};
        Bytes value(read.ulValueLen);
        read.pValue = value.data();
        if (session->GetAttributeValue(object, &read, 1) != CKR_OK) return {};
        value.resize(read.ulValueLen);
        return value;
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

    // The file changes a whole generation makes in a logged-in session of a process of its own.
    void CountChangesOfAGeneration(std::size_t* changes) {
        CTransportDevice* transport = nullptr;
        ISession* writer = UserSession(&transport);
        ASSERT_NE(writer, nullptr);
        transport->ForgetExchanges();
        ASSERT_EQ(Generate(writer, "Stopped"), CKR_OK);
        for (const CardExchange& exchange : transport->Exchanges())
            if (IsFileChange(exchange.command)) ++*changes;
    }

    TempFolder m_folder;
    std::string m_serial;
};
