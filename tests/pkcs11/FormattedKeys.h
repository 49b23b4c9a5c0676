// Virtual keys formatted for PKCS#11 by the virtual key program and served as /dev/hidrawN,
// each tracing the commands it receives, and the built module loaded by path as a host
// loads it. Needs a private namespace; the test is skipped without one.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "pkcs11/ModuleEnvironment.h"
#include "pkcs11/OtherUser.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "support/ShellCommand.h"

// How a key's node lets users in: root's alone; every user's by its mode bits; or as the
// project's udev rule leaves it, root's, mode 0600, with an access list for the tests' other
// user.
enum class KeyNode { RootAlone, ModeShared, SeatRule };

// The virtual key's serving options for the node.
inline std::vector<std::string> NodeOptions(KeyNode node) {
    switch (node) {
        case KeyNode::ModeShared:
            return {"--mode", "666"};
        case KeyNode::SeatRule:
            return {"--mode", "600", "--seat-user", std::to_string(OtherUser::kUid)};
        default:
            return {};
    }
}

inline std::string KeyNodeName(KeyNode node) {
    return node == KeyNode::RootAlone    ? "RootAlone"
           : node == KeyNode::ModeShared ? "ModeShared"
                                         : "SeatRule";
}
inline std::string KeyNodeTestName(const testing::TestParamInfo<KeyNode>& info) {
    return KeyNodeName(info.param);
}

// A fixture run on each kind of node the test's parameter names.
template <typename Fixture>
class OnEachNode : public Fixture, public testing::WithParamInterface<KeyNode> {
protected:
    KeyNode Node() const override { return this->GetParam(); }
};

class FormattedKeys : public testing::Test {
protected:
    static constexpr const char* kSoPin = "SO-12345";
    static constexpr const char* kUserPin = "USER-6789";
    static constexpr std::size_t kKeyCount = 2;

    using Output = CommandOutput;

    // The node the fixture serves its keys on (see OnEachNode).
    virtual KeyNode Node() const { return KeyNode::RootAlone; }

    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
    }

    void TearDown() override {
        if (m_pFunctions) m_pFunctions->C_Finalize(nullptr);
        m_pFunctions = nullptr;
        m_module.reset();
        for (ServedHidKey& key : m_keys) key.Stop();
    }

    std::string Folder() const { return m_environment.Folder().string(); }
    std::string Path(const std::string& name) const { return Folder() + "/" + name; }
    std::string TraceFile(std::size_t n) const {
        return Folder() + "/key" + std::to_string(n) + ".trace";
    }

    // Key n, labelled, served as /dev/hidraw<n> with the server's options beside its trace.
    void ServeKey(std::size_t n, const std::string& label,
                  const std::vector<std::string>& options = {}) {
        const std::string state = Folder() + "/key" + std::to_string(n) + ".state";
        const Output made =
            Run(std::string(QXK_VIRTUALKEY_PROGRAM) + " create '" + state + "' --pkcs11 --label '" +
                label + "' --so-pin " + kSoPin + " --user-pin " + kUserPin);
        ASSERT_EQ(made.status, 0) << made.text;
        std::string fault;
        std::vector<std::string> serving = {"--trace", TraceFile(n)};
        serving.insert(serving.end(), options.begin(), options.end());
        ASSERT_TRUE(m_keys[n].Start(QXK_VIRTUALKEY_PROGRAM, state,
                                    "/dev/hidraw" + std::to_string(n), serving, &fault))
            << fault;
    }

    void LoadAndInitialize() { ::LoadAndInitialize(QXK_P11_MODULE, &m_module, &m_pFunctions); }

    // A key with that label served as /dev/hidraw0, the module loaded in this process, and
    // the key's slot.
    void ServeAndLoad(const std::string& label, CK_SLOT_ID* slot) {
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, label));
        LoadAndInitialize();
        *slot = SlotOf(label);
        ASSERT_NE(*slot, 0u);
    }

    // The slot of the token with that label; 0 when none has it.
    CK_SLOT_ID SlotOf(const std::string& label) {
        CK_SLOT_ID slots[8] = {};
        CK_ULONG count = 8;
        EXPECT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if (m_pFunctions->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
            text.erase(text.find_last_not_of(' ') + 1);
            if (text == label) return slots[i];
        }
        return 0;
    }

    // A read-write session, logged in as the user when asked.
    CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slot, bool bLogin) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(m_pFunctions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                              nullptr, &session),
                  CKR_OK);
        if (bLogin) {
            std::string pin = kUserPin;
            EXPECT_EQ(m_pFunctions->C_Login(session, CKU_USER,
                                            reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
                      CKR_OK);
        }
        return session;
    }

    // An RSA pair generated on the key, with the identifier when one is given: public, then
    // private handle.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> GenerateRSAPair(CK_SESSION_HANDLE session,
                                                                  CK_ULONG bits,
                                                                  const std::string& label,
                                                                  std::vector<CK_BYTE> id = {}) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        std::string text = label;
        std::vector<CK_ATTRIBUTE> publicTemplate = {
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VERIFY, &yes, sizeof yes},
            {CKA_MODULUS_BITS, &bits, sizeof bits},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_LABEL, text.data(), text.size()},
        };
        std::vector<CK_ATTRIBUTE> privateTemplate = {
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},
            {CKA_LABEL, text.data(), text.size()},
        };
        if (!id.empty()) {
            publicTemplate.push_back({CKA_ID, id.data(), id.size()});
            privateTemplate.push_back({CKA_ID, id.data(), id.size()});
        }
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        EXPECT_EQ(m_pFunctions->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(),
                                                  publicTemplate.size(), privateTemplate.data(),
                                                  privateTemplate.size(), &publicKey, &privateKey),
                  CKR_OK);
        return {publicKey, privateKey};
    }

    // The handles of the objects of a class and label the session finds.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                       const std::string& label) {
        std::string text = label;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_LABEL, text.data(), text.size()}};
        return FindMatching(session, wanted, std::size(wanted));
    }

    // The handles of the objects the session finds for a template.
    std::vector<CK_OBJECT_HANDLE> FindMatching(CK_SESSION_HANDLE session, CK_ATTRIBUTE* wanted,
                                               CK_ULONG wantedCount) {
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG count = 0;
        EXPECT_EQ(m_pFunctions->C_FindObjectsInit(session, wanted, wantedCount), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
        found.resize(count);
        return found;
    }

    // The commands key n received so far, one "CLA INS P1 P2 P3" line each.
    std::vector<std::string> Commands(std::size_t n) const {
        std::vector<std::string> lines;
        std::ifstream trace(TraceFile(n));
        for (std::string line; std::getline(trace, line);) lines.push_back(line);
        return lines;
    }

    // What a host program's command line starts with: a sanitized module needs the
    // sanitizer's runtime loaded first (and the C++ runtime with it, for the exceptions of
    // hosts that load it only later), and the host's own leaks are not the module's.
    static std::string HostPrefix() {
#ifdef QXK_HOST_PRELOAD
        return std::string("LD_PRELOAD='") + QXK_HOST_PRELOAD +
               " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0 ";
#else
        return "";
#endif
    }

    static Output Run(const std::string& command) { return RunCommand(command); }

    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::InDev};
    std::array<ServedHidKey, kKeyCount> m_keys;
    std::unique_ptr<LoadedModule> m_module;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
};
