// Two users on one served key, the first with an idle program open that keeps the user's
// cached copy of the container records alive: the second user makes an item, then a new
// program of the first user makes one. Both are made, and the second user's item is still
// listed and signs what OpenSSL checks (a certificate reads as it was made), on the node
// every user may open and on the seat rule's, whichever user keeps the idle program.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "device/AsymmetricOracle.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OpenSslCheckedSignature.h"
#include "pkcs11/OtherUser.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"

namespace {

constexpr const char* kLabel = "NewProgram";
constexpr const char* kNode = "/dev/hidraw0";
constexpr CK_ULONG kModulusBits = 1024;
// Only against a hang: a child that has not ended by then has failed.
constexpr unsigned kHangGuardSeconds = 200;

using Bytes = asym::Bytes;

#define SKF_CALL(name) reinterpret_cast<decltype(&::name)>(m_library.Symbol(#name))

// The key's application through the SKF library, logged in as the user.
class SkfApplication {
public:
    explicit SkfApplication(const char* pin) : m_library(QXK_GM_LIBRARY) {
        if (!m_library.Loaded()) return;
        char names[256] = {};
        ULONG size = sizeof names;
        ULONG tries = 0;
        m_bOpen =
            SKF_CALL(SKF_ConnectDev)(const_cast<LPSTR>(kNode), &m_hDev) == SAR_OK &&
            SKF_CALL(SKF_EnumApplication)(m_hDev, names, &size) == SAR_OK &&
            SKF_CALL(SKF_OpenApplication)(m_hDev, names, &m_hApp) == SAR_OK &&
            SKF_CALL(SKF_VerifyPIN)(m_hApp, USER_TYPE, const_cast<LPSTR>(pin), &tries) == SAR_OK;
    }
    ~SkfApplication() {
        if (m_hContainer) SKF_CALL(SKF_CloseContainer)(m_hContainer);
        if (m_hApp) SKF_CALL(SKF_CloseApplication)(m_hApp);
        if (m_hDev) SKF_CALL(SKF_DisConnectDev)(m_hDev);
    }
    SkfApplication(const SkfApplication&) = delete;
    SkfApplication& operator=(const SkfApplication&) = delete;

    bool Open() const { return m_bOpen; }

    // The names of the application's containers.
    std::vector<std::string> Containers() {
        char names[1024] = {};
        ULONG size = sizeof names;
        std::vector<std::string> listed;
        if (SKF_CALL(SKF_EnumContainer)(m_hApp, names, &size) != SAR_OK) return listed;
        for (const char* name = names; *name; name += std::strlen(name) + 1)
            listed.emplace_back(name);
        return listed;
    }

    // A container with an SM2 signing pair; *point is its public point, X || Y.
    ULONG MakeContainer(const std::string& name, Bytes* point) {
        ECCPUBLICKEYBLOB blob{};
        ULONG rv =
            SKF_CALL(SKF_CreateContainer)(m_hApp, const_cast<LPSTR>(name.c_str()), &m_hContainer);
        if (rv == SAR_OK) rv = SKF_CALL(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &blob);
        *point = PointOf(blob);
        return rv;
    }

    // The container opened by name, its signing key's point as the key exports it and its
    // signature of digest, r || s.
    ULONG OpenAndSign(const std::string& name, const Bytes& digest, Bytes* point,
                      Bytes* signature) {
        if (m_hContainer) SKF_CALL(SKF_CloseContainer)(m_hContainer);
        m_hContainer = nullptr;
        ULONG rv =
            SKF_CALL(SKF_OpenContainer)(m_hApp, const_cast<LPSTR>(name.c_str()), &m_hContainer);
        ECCPUBLICKEYBLOB blob{};
        ULONG length = sizeof blob;
        if (rv == SAR_OK)
            rv = SKF_CALL(SKF_ExportPublicKey)(m_hContainer, TRUE, reinterpret_cast<BYTE*>(&blob),
                                               &length);
        ECCSIGNATUREBLOB signed_{};
        if (rv == SAR_OK)
            rv = SKF_CALL(SKF_ECCSignData)(m_hContainer, const_cast<BYTE*>(digest.data()),
                                           static_cast<ULONG>(digest.size()), &signed_);
        *point = PointOf(blob);
        signature->assign(signed_.r + 32, signed_.r + 64);
        signature->insert(signature->end(), signed_.s + 32, signed_.s + 64);
        return rv;
    }

private:
    static Bytes PointOf(const ECCPUBLICKEYBLOB& blob) {
        Bytes point(blob.XCoordinate + 32, blob.XCoordinate + 64);
        point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
        return point;
    }

    LoadedModule m_library;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    bool m_bOpen = false;
};

// OpenSSL's check of an SM2 signature, r || s, of the hash the card signed.
bool Sm2DigestVerifies(const Bytes& point, const Bytes& digest, const Bytes& signature) {
    const asym::PKey key = asym::Sm2PublicKey(point);
    const Bytes der = asym::DerSignature(signature);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    const bool verified =
        context && EVP_PKEY_verify_init(context) == 1 &&
        EVP_PKEY_verify(context, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    return verified;
}

// What each user makes on the key: an authority's certificate takes a container of its own.
enum class Item { Pkcs11Pair, SkfContainer, AuthorityCertificate };

std::string ItemName(Item item) {
    switch (item) {
        case Item::Pkcs11Pair: return "Pkcs11Pair";
        case Item::SkfContainer: return "SkfContainer";
        case Item::AuthorityCertificate: return "AuthorityCertificate";
    }
    return "";
}

Bytes SubjectOf(const TestCert& cert) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(cert.x509.get()), &bytes);
    Bytes subject(bytes, bytes + std::max(length, 0));
    OPENSSL_free(bytes);
    return subject;
}

using Row = std::tuple<KeyNode, Item, bool>;  // the node, the item, the idle program's user is
                                              // the other user

class ServedKeyUsersNewProgram : public FormattedKeys, public testing::WithParamInterface<Row> {
protected:
    KeyNode Node() const override { return std::get<0>(GetParam()); }
    Item MadeItem() const { return std::get<1>(GetParam()); }
    bool FirstIsOther() const { return std::get<2>(GetParam()); }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, NodeOptions(Node()));
        ASSERT_TRUE(m_otherUser.MakeFolders(Folder()));
    }

    // In a child: root, or the other user.
    bool Become(bool bOther) const {
        ::alarm(kHangGuardSeconds);
        return !bOther || m_otherUser.Become();
    }

    // In a child: the key's objects or containers listed, then nothing until end.
    int ListAndIdle(SignalPipe* listed, SignalPipe* end) {
        if (MadeItem() != Item::SkfContainer) {
            LoadAndInitialize();
            const CK_SLOT_ID slot = HasFatalFailure() ? 0 : SlotOf(kLabel);
            if (slot == 0) return 11;
            const CK_SESSION_HANDLE session = OpenSession(slot, false);
            FindMatching(session, nullptr, 0);
            if (HasFailure()) return 12;
            listed->Signal();
            return end->WaitForSignal() ? 0 : 13;
        }
        SkfApplication app(kUserPin);
        if (!app.Open()) return 14;
        app.Containers();
        listed->Signal();
        return end->WaitForSignal() ? 0 : 15;
    }

    // In a child: the item named name made; once check comes, when given, it is still
    // listed and signs. 0 when all went so.
    int MakeAndCheck(const std::string& name, SignalPipe* made, SignalPipe* check) {
        if (MadeItem() == Item::Pkcs11Pair) {
            LoadAndInitialize();
            const CK_SLOT_ID slot = HasFatalFailure() ? 0 : SlotOf(kLabel);
            if (slot == 0) return 21;
            const CK_SESSION_HANDLE session = OpenSession(slot, true);
            const auto pair = GenerateRSAPair(session, kModulusBits, name);
            if (HasFailure() || pair.second == 0) return 22;
            made->Signal();
            if (check && !check->WaitForSignal()) return 23;
            const std::vector<CK_OBJECT_HANDLE> privateKeys = Find(session, CKO_PRIVATE_KEY, name);
            const std::vector<CK_OBJECT_HANDLE> publicKeys = Find(session, CKO_PUBLIC_KEY, name);
            if (privateKeys.size() != 1 || publicKeys.size() != 1) return 24;
            if (SignAndVerify(session, {pair.first, pair.second}, name) != CKR_OK) return 25;
            return SignAndVerify(session, {publicKeys[0], privateKeys[0]}, name) == CKR_OK ? 0 : 26;
        }
        if (MadeItem() == Item::AuthorityCertificate) {
            LoadAndInitialize();
            const CK_SLOT_ID slot = HasFatalFailure() ? 0 : SlotOf(kLabel);
            if (slot == 0) return 41;
            const CK_SESSION_HANDLE session = OpenSession(slot, true);
            const TestCert cert = MakeTestCert({{{"CN", name}}, true});
            if (CreateCertificate(session, name, cert) != CKR_OK) return 42;
            made->Signal();
            if (check && !check->WaitForSignal()) return 43;
            const std::vector<CK_OBJECT_HANDLE> found = Find(session, CKO_CERTIFICATE, name);
            if (found.size() != 1) return 44;
            Bytes value(cert.der.size() + 64);
            CK_ATTRIBUTE wanted{CKA_VALUE, value.data(), value.size()};
            if (m_pFunctions->C_GetAttributeValue(session, found[0], &wanted, 1) != CKR_OK)
                return 45;
            value.resize(wanted.ulValueLen);
            return value == cert.der ? 0 : 46;
        }
        SkfApplication app(kUserPin);
        if (!app.Open()) return 31;
        Bytes point;
        if (app.MakeContainer(name, &point) != SAR_OK) return 32;
        made->Signal();
        if (check && !check->WaitForSignal()) return 33;
        const std::vector<std::string> listed = app.Containers();
        if (std::count(listed.begin(), listed.end(), name) != 1) return 34;
        const Bytes digest = asym::Sm3(Bytes(name.begin(), name.end()));
        Bytes exported;
        Bytes signature;
        if (app.OpenAndSign(name, digest, &exported, &signature) != SAR_OK) return 35;
        if (exported != point) return 36;
        return Sm2DigestVerifies(point, digest, signature) ? 0 : 37;
    }

    CK_RV CreateCertificate(CK_SESSION_HANDLE session, const std::string& label,
                            const TestCert& cert) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label;
        Bytes subject = SubjectOf(cert);
        Bytes der = cert.der;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, text.data(), text.size()},
                                     {CKA_SUBJECT, subject.data(), subject.size()},
                                     {CKA_VALUE, der.data(), der.size()}};
        CK_OBJECT_HANDLE created = 0;
        return m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &created);
    }

    CK_RV SignAndVerify(CK_SESSION_HANDLE session,
                        std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> pair,
                        const std::string& message) {
        return SignAndVerifyWithOpenSsl(m_pFunctions, session, pair, message, kModulusBits / 8);
    }

    OtherUser m_otherUser;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, ServedKeyUsersNewProgram,
                         testing::Combine(testing::Values(KeyNode::ModeShared, KeyNode::SeatRule),
                                          testing::Values(Item::Pkcs11Pair, Item::SkfContainer,
                                                          Item::AuthorityCertificate),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return ItemName(std::get<1>(info.param)) + "On" +
                                    KeyNodeName(std::get<0>(info.param)) +
                                    (std::get<2>(info.param) ? "IdleOther" : "IdleRoot");
                         });

// The new program's first look at the records is made after the second user's item: the
// index that item took is not free to it.
TEST_P(ServedKeyUsersNewProgram, ItsItemLeavesTheOtherUsersItemMadeSinceListedAndSigning) {
    const bool firstIsOther = FirstIsOther();
    SignalPipe listed, idleEnd, secondMade, secondCheck, firstMade;
    ChildProcess idle([&] { return Become(firstIsOther) ? ListAndIdle(&listed, &idleEnd) : 1; });
    ASSERT_TRUE(idle.Started());
    ASSERT_TRUE(listed.WaitForSignal()) << "the idle program ended: " << idle.Wait();

    ChildProcess second([&] {
        return Become(!firstIsOther) ? MakeAndCheck("second", &secondMade, &secondCheck) : 1;
    });
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(secondMade.WaitForSignal()) << "the second user's item: " << second.Wait();

    ChildProcess first(
        [&] { return Become(firstIsOther) ? MakeAndCheck("first", &firstMade, nullptr) : 1; });
    EXPECT_EQ(first.Wait(), 0) << "the first user's new program";
    secondCheck.Signal();
    EXPECT_EQ(second.Wait(), 0) << "the second user's item, checked after the first's was made";
    idleEnd.Signal();
    EXPECT_EQ(idle.Wait(), 0);
}
