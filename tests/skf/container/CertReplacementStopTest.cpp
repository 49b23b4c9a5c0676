// A certificate replacement whose process stops after any file change on the key, in-process
// on the virtual key: a process started afterwards exports the old certificate whole or the
// new one whole, never none, through the SKF container and through the PKCS#11 object list,
// and can import the new certificate again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/SKFDeviceOnKey.h"
#include "support/BroadcastCapture.h"
#include "token/ContainerTestCertificates.h"
#include "token/SessionFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

constexpr char kContainer[] = "A";

enum class Outcome { Old, New, None, Other };

const char* NameOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Old:
            return "the old certificate";
        case Outcome::New:
            return "the new certificate";
        case Outcome::None:
            return "no certificate";
        case Outcome::Other:
            break;
    }
    return "other bytes";
}

std::size_t FileChangesOf(const std::vector<CardExchange>& exchanges) {
    return static_cast<std::size_t>(
        std::count_if(exchanges.begin(), exchanges.end(),
                      [](const CardExchange& exchange) { return IsFileChange(exchange.command); }));
}

class CertReplacementStop : public SKFDeviceOnKey<SessionFixture> {
protected:
    struct SkfSide {
        CTransportDevice* transport = nullptr;
        CSKeyRef<CSKeyDevice> device;
        CSKeyRef<CSKeyApplication> application;
        CSKeyRef<CSKeyContainer> container;
    };

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x61, 0x01}));
        m_old = UserCertificateOf(nullptr, "Old holder");
        m_new = RootCertificateOfSize(1200);  // goes to the key in pieces
        ASSERT_FALSE(m_new.empty());

        SkfSide writer = ConnectSkf(true);
        ASSERT_TRUE(writer.application);
        m_roomWithoutContainer = m_card->State().FreeRoom();
        auto container =
            CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(writer.application.Get()));
        ASSERT_EQ(writer.application->CreateContainer(kContainer, container.Get()), QXR_OK);
        ASSERT_EQ(container->ImportCert(true, m_old.data(), Size(m_old)), QXR_OK);
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    static std::uint32_t Size(const Bytes& bytes) {
        return static_cast<std::uint32_t>(bytes.size());
    }

    // The key as it was before the replacement.
    void RestartKey() {
        const std::filesystem::path state = m_folder.Path() / "key.state";
        std::filesystem::copy_file(m_folder.Path() / "start.state", state,
                                   std::filesystem::copy_options::overwrite_existing);
        QXR status = QXR_OK;
        m_card = CVirtualCard::Open(state, &status);
        ASSERT_TRUE(m_card) << std::hex << status;
    }

    // A device object of a process of its own, the application opened, the user logged in
    // for a writer, the container opened when it is there.
    SkfSide ConnectSkf(bool login) {
        SkfSide side;
        side.device = ConnectSKeyDevice(&side.transport);
        if (!side.device) return {};
        EXPECT_EQ(side.device->OpenApplication("APP", &side.application), QXR_OK);
        ULONG tries = 0;
        if (login) {
            EXPECT_EQ(side.application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
        }
        auto container =
            CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(side.application.Get()));
        if (side.application->OpenContainer(kContainer, container.Get()) == QXR_OK)
            side.container = container;
        return side;
    }

    // The file changes a whole replacement of the old certificate by the new one makes.
    void CountChangesOfAReplacement(std::size_t* changes) {
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        SkfSide writer = ConnectSkf(true);
        ASSERT_TRUE(writer.container);
        writer.transport->ForgetExchanges();
        ASSERT_EQ(writer.container->ImportCert(true, m_new.data(), Size(m_new)), QXR_OK);
        *changes = FileChangesOf(writer.transport->Exchanges());
    }

    Outcome Of(const Bytes& der) const {
        if (der == m_old) return Outcome::Old;
        if (der == m_new) return Outcome::New;
        return Outcome::Other;
    }

    // What SKF_ExportCertificate gives a new process: the certificate after the length
    // query, or none (SAR_CERTNOTFOUNTERR) at either call.
    Outcome ExportedThroughSkf() {
        SkfSide reader = ConnectSkf(false);
        if (!reader.container) return Outcome::Other;
        std::uint32_t length = 0;
        QXR usrv = reader.container->ExportCert(true, nullptr, &length);
        if (usrv == QXR_CERT_NOT_EXISTS) return Outcome::None;
        if (usrv != QXR_OK) return Outcome::Other;
        Bytes der(length, 0xEE);
        usrv = reader.container->ExportCert(true, der.data(), &length);
        if (usrv == QXR_CERT_NOT_EXISTS && der == Bytes(der.size(), 0xEE)) return Outcome::None;
        if (usrv != QXR_OK) return Outcome::Other;
        der.resize(length);
        return Of(der);
    }

    // The certificate objects a new process's PKCS#11 token lists for the container.
    Outcome ListedThroughPkcs11() {
        IToken* token = OpenToken();
        if (!token || !Open(token, kRO)) return Outcome::Other;
        std::vector<Bytes> values;
        for (IObject* object : token->GetTokenObjectList(0)) {
            if (ObjectClassOf(*object) != CKO_CERTIFICATE) continue;
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            if (object->GetAttributeValue(&value, 1) != CKR_OK) return Outcome::Other;
            Bytes der(value.ulValueLen);
            value.pValue = der.data();
            if (object->GetAttributeValue(&value, 1) != CKR_OK) return Outcome::Other;
            values.push_back(der);
        }
        if (values.empty()) return Outcome::None;
        return values.size() == 1 ? Of(values[0]) : Outcome::Other;
    }

    TempFolder m_folder;
    ScopedBroadcastRoot m_broadcastRoot;
    Bytes m_old;
    Bytes m_new;
    std::uint32_t m_roomWithoutContainer = 0;
};

TEST_F(CertReplacementStop, AfterEveryFileChangeTheOldOrTheNewCertificateIsFound) {
    std::size_t changes = 0;
    ASSERT_NO_FATAL_FAILURE(CountChangesOfAReplacement(&changes));
    ASSERT_GE(changes, 8u) << "files made, filled in pieces, deleted; the record";

    // The old certificate until the new one is whole somewhere, the new one from then on.
    bool newSeen = false;
    for (std::size_t stop = 0; stop <= changes; ++stop) {
        SCOPED_TRACE(std::to_string(stop) + " of " + std::to_string(changes) + " changes");
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        {
            SkfSide killed = ConnectSkf(true);
            ASSERT_TRUE(killed.container);
            killed.transport->StopAfterFileChanges(stop);
            const QXR usrv = killed.container->ImportCert(true, m_new.data(), Size(m_new));
            EXPECT_EQ(usrv == QXR_OK, stop == changes);
        }
        const Outcome exported = ExportedThroughSkf();
        const Outcome expected = newSeen || exported == Outcome::New ? Outcome::New : Outcome::Old;
        EXPECT_STREQ(NameOf(exported), NameOf(expected));
        EXPECT_STREQ(NameOf(ListedThroughPkcs11()), NameOf(expected));
        newSeen = expected == Outcome::New;
        if (stop == 0) {
            EXPECT_STREQ(NameOf(exported), NameOf(Outcome::Old));
        }
        if (stop == changes) {
            EXPECT_STREQ(NameOf(exported), NameOf(Outcome::New));
        }

        // The next process replaces the certificate whatever was left.
        SkfSide next = ConnectSkf(true);
        ASSERT_TRUE(next.container);
        EXPECT_EQ(next.container->ImportCert(true, m_new.data(), Size(m_new)), QXR_OK);
        EXPECT_STREQ(NameOf(ExportedThroughSkf()), NameOf(Outcome::New));
    }
}

// What a stopped replacement left beside the certificate goes with its container.
TEST_F(CertReplacementStop, DeletingTheContainerGivesBackAllItsRoomAfterAStop) {
    std::size_t changes = 0;
    ASSERT_NO_FATAL_FAILURE(CountChangesOfAReplacement(&changes));

    // Halfway the new certificate is whole beside the file, which is being rewritten.
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    {
        SkfSide killed = ConnectSkf(true);
        ASSERT_TRUE(killed.container);
        killed.transport->StopAfterFileChanges(changes / 2);
        EXPECT_NE(killed.container->ImportCert(true, m_new.data(), Size(m_new)), QXR_OK);
    }
    SkfSide next = ConnectSkf(true);
    ASSERT_TRUE(next.application);
    EXPECT_EQ(next.application->DeleteContainer(kContainer, false), QXR_OK);
    EXPECT_EQ(m_card->State().FreeRoom(), m_roomWithoutContainer);
}

}  // namespace
