// An SKF container creation, an SKF container deletion and a PKCS#11 container deletion whose
// process stops after any file change on the key, in-process on the virtual key: after a
// user login of a later process, through SKF or through PKCS#11, the key's free room and its
// files are those of the container whole or of no container, the container is listed only
// whole, and a container made at its index takes that index again.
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
#include "token/KeyPairGenFixture.h"

namespace {

// Beside "Kept" in container 0, "Gone" in container 1 holds a certificate; a creation takes
// container 2.
constexpr char kKept[] = "Kept";
constexpr char kGone[] = "Gone";
constexpr char kMade[] = "Made";
constexpr std::uint32_t kGoneIndex = 1;
constexpr std::uint32_t kMadeIndex = 2;

enum class Operation { SkfCreate, SkfDelete, Pkcs11Delete };
enum class LoginThrough { Skf, Pkcs11 };

struct Stopped {
    Operation operation;
    const char* name;
    const char* container;
    std::uint32_t index;
};

const Stopped kStops[] = {
    {Operation::SkfCreate, "SKF creation", kMade, kMadeIndex},
    {Operation::SkfDelete, "SKF deletion", kGone, kGoneIndex},
    {Operation::Pkcs11Delete, "PKCS#11 deletion", kGone, kGoneIndex},
};

// The key's free room and the number of its files.
struct Room {
    std::uint32_t free = 0;
    std::size_t files = 0;
    bool operator==(const Room&) const = default;
};

std::size_t FilesBelow(const CCardFile& directory) {
    std::size_t count = 0;
    for (const auto& child : directory.Children())
        count += 1 + (child->IsDirectory() ? FilesBelow(*child) : 0);
    return count;
}

std::ostream& operator<<(std::ostream& out, const Room& room) {
    return out << room.free << " bytes free, " << room.files << " files";
}

class ContainerStop : public SKFDeviceOnKey<KeyPairGenFixture> {
protected:
    struct SkfSide {
        CTransportDevice* transport = nullptr;
        CSKeyRef<CSKeyDevice> device;
        CSKeyRef<CSKeyApplication> application;
    };

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x07}));
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(token));
        SkfSide writer = ConnectSkf();
        ASSERT_TRUE(writer.application);
        ASSERT_TRUE(MakeContainer(writer, kKept, 0));
        m_withoutGone = RoomNow();
        auto gone = MakeContainer(writer, kGone, kGoneIndex);
        ASSERT_TRUE(gone);
        const Bytes certificate = UserCertificateOf(nullptr, "Gone holder");
        ASSERT_EQ(gone->ImportCert(true, certificate.data(),
                                   static_cast<std::uint32_t>(certificate.size())),
                  QXR_OK);
        m_start = RoomNow();
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    Room RoomNow() const { return {m_card->State().FreeRoom(), FilesBelow(*m_card->State().mf)}; }

    // A device object of a process of its own, the application opened and the user logged in.
    SkfSide ConnectSkf() {
        SkfSide side;
        side.device = ConnectSKeyDevice(&side.transport);
        if (!side.device) return {};
        EXPECT_EQ(side.device->OpenApplication("APP", &side.application), QXR_OK);
        ULONG tries = 0;
        if (side.application) {
            EXPECT_EQ(side.application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
        }
        return side;
    }

    static CSKeyRef<CSKeyContainer> MakeContainer(SkfSide& side, const char* name,
                                                  std::uint32_t index) {
        auto container =
            CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(side.application.Get()));
        EXPECT_EQ(side.application->CreateContainer(name, container.Get()), QXR_OK);
        EXPECT_EQ(container->GetContainerIndex(), index) << name;
        return container->GetContainerIndex() == index ? container : CSKeyRef<CSKeyContainer>{};
    }

    // The operation in a process of its own whose key lets `allowed` file changes through, or
    // all of them; *changes counts those it sent.
    QXR Run(Operation operation, std::optional<std::size_t> allowed, std::size_t* changes) {
        CTransportDevice* transport = nullptr;
        ISession* session = nullptr;
        SkfSide skf;
        if (operation == Operation::Pkcs11Delete) {
            session = UserSession(&transport);
        } else {
            skf = ConnectSkf();
            transport = skf.transport;
        }
        if (!transport || (!session && !skf.application)) return QXR_FAILED;
        transport->ForgetExchanges();
        if (allowed) transport->StopAfterFileChanges(*allowed);
        QXR status = QXR_FAILED;
        switch (operation) {
            case Operation::SkfCreate: {
                auto container =
                    CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(skf.application.Get()));
                status = skf.application->CreateContainer(kMade, container.Get());
                break;
            }
            case Operation::SkfDelete:
                status = skf.application->DeleteContainer(kGone, true);
                break;
            case Operation::Pkcs11Delete:
                status = session->GetIToken()->DeleteContainer(kGone);
                break;
        }
        if (changes)
            *changes = static_cast<std::size_t>(std::count_if(
                transport->Exchanges().begin(), transport->Exchanges().end(),
                [](const CardExchange& exchange) { return IsFileChange(exchange.command); }));
        return status;
    }

    // The names a user login of a new process lists, through SKF or PKCS#11; a container is
    // then made there, whose index *madeAt tells.
    std::vector<std::string> LogInListAndMake(LoginThrough login, std::uint32_t* madeAt) {
        std::vector<std::string> names;
        *madeAt = kNoContainerIndex;
        if (login == LoginThrough::Skf) {
            SkfSide side = ConnectSkf();
            if (!side.application) return names;
            char list[1024] = {};
            std::uint32_t size = sizeof list;
            EXPECT_EQ(side.application->EnumContainer(list, &size), QXR_OK);
            for (const char* name = list; *name; name += std::strlen(name) + 1)
                names.emplace_back(name);
            m_afterLogin = RoomNow();
            auto again =
                CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(side.application.Get()));
            EXPECT_EQ(side.application->CreateContainer("Again", again.Get()), QXR_OK);
            *madeAt = again->GetContainerIndex();
            return names;
        }
        ISession* session = UserSession();
        if (!session) return names;
        IToken* token = session->GetIToken();
        char listed[kContainerCount][kContainerNameSize] = {};
        std::uint32_t count = kContainerCount;
        EXPECT_EQ(token->EnumContainer(listed, &count, 0), QXR_OK);
        for (std::uint32_t i = 0; i < count; ++i)
            names.emplace_back(listed[i], ::strnlen(listed[i], kContainerNameSize));
        m_afterLogin = RoomNow();
        std::uint32_t index = kNoContainerIndex;
        EXPECT_EQ(IContainer::CreateIContainer(token, "Again", &index), QXR_OK);
        *madeAt = index;
        return names;
    }

    ScopedBroadcastRoot m_broadcastRoot;
    Room m_withoutGone;
    Room m_start;
    Room m_afterLogin;
};

TEST_F(ContainerStop, AfterEveryStopALoginLeavesTheContainerWholeOrItsRoomFree) {
    for (const Stopped& stop : kStops) {
        SCOPED_TRACE(stop.name);
        std::size_t changes = 0;
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        ASSERT_EQ(Run(stop.operation, std::nullopt, &changes), QXR_OK);
        ASSERT_GE(changes, 3u);
        const bool creation = stop.operation == Operation::SkfCreate;
        const Room whole = creation ? RoomNow() : m_start;
        const Room none = creation ? m_start : m_withoutGone;

        for (std::size_t allowed = 0; allowed < changes; ++allowed) {
            for (const LoginThrough login : {LoginThrough::Skf, LoginThrough::Pkcs11}) {
                SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(changes) +
                             " changes, login through " +
                             (login == LoginThrough::Skf ? "SKF" : "PKCS#11"));
                ASSERT_NO_FATAL_FAILURE(RestartKey());
                EXPECT_NE(Run(stop.operation, allowed, nullptr), QXR_OK);
                std::uint32_t madeAt = kNoContainerIndex;
                const std::vector<std::string> names = LogInListAndMake(login, &madeAt);
                const bool listed =
                    std::find(names.begin(), names.end(), stop.container) != names.end();
                // A deletion stopped before its first change leaves the container; a creation
                // lists it once its record's first part is in use.
                if (!creation) {
                    EXPECT_EQ(listed, allowed == 0);
                }
                EXPECT_EQ(m_afterLogin, listed ? whole : none);
                EXPECT_EQ(std::count(names.begin(), names.end(), std::string(kKept)), 1);
                EXPECT_EQ(madeAt, listed ? stop.index + 1 : stop.index);
            }
        }
    }
}

}  // namespace
