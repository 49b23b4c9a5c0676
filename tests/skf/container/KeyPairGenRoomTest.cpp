// The room of an RSA pair generation whose process stops after any file change on the key,
// in-process on the virtual key: a process whose user logs in afterwards finds it empty again
// unless the pair was whole, a later process makes a container and a key pair there through
// PKCS#11 and through SKF, and nothing else on the key changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "support/BroadcastCapture.h"
#include "token/KeyPairGenFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

// An application's files: id, then creation bytes and content.
using AppFiles = std::map<std::uint16_t, std::pair<CreationBytes, Bytes>>;

// Beside a whole pair in container 0 and an SKF container without keys in container 1, the
// stopped generation takes container 2.
constexpr std::uint32_t kRoom = 2;

bool IsFileOfRoom(std::uint16_t id) {
    for (std::uint32_t pair : {KEY_PAIR_EXCHANGE, KEY_PAIR_SIGNATURE})
        if (id == PrivateKeyFileId(kRoom, pair) || id == PublicKeyFileId(kRoom, pair)) return true;
    return false;
}

Bytes RecordOf(const AppFiles& files, std::uint32_t index) {
    const auto found = files.find(FID_CONTAINER_INFO);
    if (found == files.end()) return {};
    const Bytes& all = found->second.second;
    const auto at = all.begin() + index * sizeof(ContainerInfoRecord);
    return Bytes(at, at + sizeof(ContainerInfoRecord));
}

// The files, and records, that differ between two states of the application, the room's
// left out.
std::set<std::string> ChangedBesideRoom(const AppFiles& before, const AppFiles& after) {
    std::set<std::string> changed;
    std::set<std::uint16_t> ids;
    for (const AppFiles* files : {&before, &after})
        for (const auto& [id, file] : *files) ids.insert(id);
    char text[16];
    for (std::uint16_t id : ids) {
        if (IsFileOfRoom(id)) continue;
        const auto was = before.find(id), is = after.find(id);
        if (id == FID_CONTAINER_INFO && was != before.end() && is != after.end()) {
            for (std::uint32_t index = 0; index < kContainerCount; ++index) {
                if (index == kRoom || RecordOf(before, index) == RecordOf(after, index)) continue;
                std::snprintf(text, sizeof text, "record %u", index);
                changed.insert(text);
            }
            continue;
        }
        if (was != before.end() && is != after.end() && was->second == is->second) continue;
        std::snprintf(text, sizeof text, "file %04X", id);
        changed.insert(text);
    }
    return changed;
}

// No key file left in the room, and its record zeros.
bool RoomIsEmpty(const AppFiles& files) {
    for (const auto& [id, file] : files)
        if (IsFileOfRoom(id)) return false;
    return RecordOf(files, kRoom) == Bytes(sizeof(ContainerInfoRecord), 0);
}

class KeyPairGenRoom : public KeyPairGenFixture {
protected:
    struct SkfSide {
        CSKeyRef<CSKeyDevice> device;
        CSKeyRef<CSKeyApplication> application;
    };

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x06}));
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(token));
        ISession* session = UserSession();
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(Generate(session, "Kept"), CKR_OK);
        SkfSide skf = ConnectSkf();
        ASSERT_TRUE(skf.application);
        auto empty = CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(skf.application.Get()));
        ASSERT_EQ(skf.application->CreateContainer("Empty", empty.Get()), QXR_OK);
        ASSERT_EQ(empty->GetContainerIndex(), 1);
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    // The key as it was at the start, and a process that generates a pair on it stopped
    // after `allowed` file changes.
    void StopGeneration(std::size_t allowed) {
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        CTransportDevice* transport = nullptr;
        ISession* killed = UserSession(&transport);
        ASSERT_NE(killed, nullptr);
        transport->StopAfterFileChanges(allowed);
        EXPECT_NE(Generate(killed, "Stopped"), CKR_OK);
    }

    static std::size_t PrivateKeysOf(IToken* token) {
        std::size_t count = 0;
        for (IObject* object : token->GetTokenObjectList(1))
            if (ObjectClassOf(*object) == CKO_PRIVATE_KEY) ++count;
        return count;
    }

    SkfSide ConnectSkf() {
        SkfSide side;
        auto made = std::make_unique<CTransportDevice>(m_card, DEVICE_TYPE_HID);
        CTransportDevice* transport = made.get();
        IDevice* opened = nullptr;
        EXPECT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &opened), QXR_OK);
        if (!opened) return {};
        const TokenApplication application = OpenApplication(transport);
        side.device = CSKeyRef<CSKeyDevice>::Adopt(new CSKeyDevice);
        side.device->SetConnected(transport, m_path.c_str(), application.serial.c_str());
        side.device->SetInitialized(true);
        EXPECT_EQ(side.device->OpenApplication("APP", &side.application), QXR_OK);
        ULONG tries = 0;
        EXPECT_EQ(side.application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
        return side;
    }

    AppFiles FilesOfApp() const {
        AppFiles files;
        for (const auto& child : m_card->State().mf->Child(kAppId)->Children())
            files[child->Id()] = {child->Creation(), child->Content()};
        return files;
    }

    ScopedBroadcastRoot m_broadcastRoot;
};

TEST_F(KeyPairGenRoom, AfterEveryStopSkfAndPkcs11MakeAPairInTheRoom) {
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    const AppFiles before = FilesOfApp();
    std::size_t changes = 0;
    ASSERT_NO_FATAL_FAILURE(CountChangesOfAGeneration(&changes));
    ASSERT_GE(changes, 3u);

    for (std::size_t allowed = 0; allowed < changes; ++allowed) {
        SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(changes) + " changes");
        // A process logging in gives the room back unless the pair is whole, and makes its
        // own pair there.
        ASSERT_NO_FATAL_FAILURE(StopGeneration(allowed));
        ISession* next = UserSession();
        ASSERT_NE(next, nullptr);
        const bool whole = PrivateKeysOf(next->GetIToken()) == 2;
        EXPECT_EQ(ChangedBesideRoom(before, FilesOfApp()), std::set<std::string>{});
        EXPECT_EQ(RoomIsEmpty(FilesOfApp()), !whole);
        EXPECT_EQ(Generate(next, "Next"), CKR_OK);
        EXPECT_EQ(PrivateKeysOf(next->GetIToken()), whole ? 3u : 2u);
        if (!whole) {
            EXPECT_EQ(ChangedBesideRoom(before, FilesOfApp()), std::set<std::string>{});
        }

        // A process that only speaks SKF makes its container and pair there.
        ASSERT_NO_FATAL_FAILURE(StopGeneration(allowed));
        SkfSide skf = ConnectSkf();
        ASSERT_TRUE(skf.application);
        auto container = CSKeyRef<CSKeyContainer>::Adopt(new CSKeyContainer(skf.application.Get()));
        ASSERT_EQ(skf.application->CreateContainer("Skf", container.Get()), QXR_OK);
        EXPECT_EQ(container->GetContainerIndex(), whole ? kRoom + 1 : kRoom);
        RSAPUBLICKEYBLOB blob{};
        EXPECT_EQ(container->GenAsymKeyPair(STD_ALG_RSA_1024, &blob), QXR_OK);
        if (!whole) {
            EXPECT_EQ(ChangedBesideRoom(before, FilesOfApp()), std::set<std::string>{});
        }
    }
}

}  // namespace
