// A certificate replacement whose process stops after any file change on the key, in-process
// on the virtual key: a process started afterwards exports the old certificate whole, the new
// one whole, or none, through the SKF container and through the PKCS#11 object list, and can
// import the new certificate again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "support/BroadcastCapture.h"
#include "token/ContainerTestCertificates.h"
#include "token/SessionFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

constexpr char kContainer[] = "A";

// The file changes of a replacement, in the order it makes them.
enum class Step { Start, OldFileDeleted, FileCreated, ZeroFill, DerPiece, Length, Record };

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

struct StepCase {
    Step step;
    const char* name;
    Outcome expected;
};

const StepCase kSteps[] = {
    {Step::Start, "before the first change", Outcome::Old},
    {Step::OldFileDeleted, "after the old file's deletion", Outcome::None},
    {Step::FileCreated, "after the new file's creation", Outcome::None},
    {Step::ZeroFill, "after a piece of the new file's zero fill", Outcome::None},
    {Step::DerPiece, "after a piece of the new DER", Outcome::None},
    {Step::Length, "after the length", Outcome::New},
    {Step::Record, "after the record", Outcome::New},
};

const StepCase& CaseOf(Step step) {
    for (const StepCase& c : kSteps)
        if (c.step == step) return c;
    return kSteps[0];
}

bool IsAllZero(const Bytes& command) {
    for (std::size_t i = 5; i < command.size(); ++i)
        if (command[i] != 0) return false;
    return true;
}

// The step each file change of an uninterrupted replacement completes, in order.
std::vector<Step> StepsOf(const std::vector<CardExchange>& exchanges) {
    std::vector<Step> steps;
    for (const CardExchange& exchange : exchanges) {
        const Bytes& command = exchange.command;
        if (!IsFileChange(command)) continue;
        const Step before = steps.empty() ? Step::Start : steps.back();
        if (command[1] == 0xEE) {
            steps.push_back(Step::OldFileDeleted);
        } else if (command[1] == 0xE0) {
            steps.push_back(Step::FileCreated);
        } else if (before == Step::FileCreated ||
                   (before == Step::ZeroFill && IsAllZero(command))) {
            steps.push_back(Step::ZeroFill);
        } else if (before == Step::ZeroFill || before == Step::DerPiece) {
            const bool length = command.size() == 7 && command[2] == 0 && command[3] == 0;
            steps.push_back(length ? Step::Length : Step::DerPiece);
        } else {
            steps.push_back(Step::Record);
        }
    }
    return steps;
}

class CertReplacementStop : public SessionFixture {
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
        auto made = std::make_unique<CTransportDevice>(m_card, DEVICE_TYPE_HID);
        side.transport = made.get();
        IDevice* opened = nullptr;
        EXPECT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &opened), QXR_OK);
        if (!opened) return {};
        const TokenApplication application = OpenApplication(side.transport);
        side.device = CSKeyRef<CSKeyDevice>::Adopt(new CSKeyDevice);
        side.device->SetConnected(side.transport, m_path.c_str(), application.serial.c_str());
        side.device->SetInitialized(true);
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
};

TEST_F(CertReplacementStop, AfterEveryFileChangeTheOldTheNewOrNoCertificateIsFound) {
    // The uninterrupted replacement names the step each of its file changes completes.
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    SkfSide writer = ConnectSkf(true);
    ASSERT_TRUE(writer.container);
    writer.transport->ForgetExchanges();
    ASSERT_EQ(writer.container->ImportCert(true, m_new.data(), Size(m_new)), QXR_OK);
    const std::vector<Step> steps = StepsOf(writer.transport->Exchanges());
    ASSERT_GE(std::count(steps.begin(), steps.end(), Step::DerPiece), 2);
    for (Step step : {Step::OldFileDeleted, Step::FileCreated, Step::Length})
        EXPECT_EQ(std::count(steps.begin(), steps.end(), step), 1) << CaseOf(step).name;
    EXPECT_EQ(steps.back(), Step::Record);

    for (std::size_t changes = 0; changes <= steps.size(); ++changes) {
        const StepCase& stopped = CaseOf(changes == 0 ? Step::Start : steps[changes - 1]);
        SCOPED_TRACE(std::to_string(changes) + " changes, " + stopped.name);
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        {
            SkfSide killed = ConnectSkf(true);
            ASSERT_TRUE(killed.container);
            killed.transport->StopAfterFileChanges(changes);
            const QXR usrv = killed.container->ImportCert(true, m_new.data(), Size(m_new));
            EXPECT_EQ(usrv == QXR_OK, changes == steps.size());
        }
        EXPECT_STREQ(NameOf(ExportedThroughSkf()), NameOf(stopped.expected));
        EXPECT_STREQ(NameOf(ListedThroughPkcs11()), NameOf(stopped.expected));

        // The next process replaces the certificate whatever was left.
        SkfSide next = ConnectSkf(true);
        ASSERT_TRUE(next.container);
        EXPECT_EQ(next.container->ImportCert(true, m_new.data(), Size(m_new)), QXR_OK);
        EXPECT_STREQ(NameOf(ExportedThroughSkf()), NameOf(Outcome::New));
    }
}

}  // namespace
