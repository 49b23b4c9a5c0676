// Initialising the token's application on the virtual key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/CertCache.h"
#include "token/CardTokenFixture.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x02};
const std::string kSerialText = "5158000000001602";
// It is longer than 32 characters, so a successful initialisation must cut it.
const std::string kLongLabel = "A label of more than thirty-two characters";
// What a refused initialisation must not do.
const std::function<void()> kNoClosing = [] { ADD_FAILURE() << "sessions closed"; };

// The token is opened over HID together with its transport, so tests can check which card
// exchanges an InitToken sent.
class TokenInit : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
        m_pToken = OpenToken(DEVICE_TYPE_HID, &m_pTransport);
        ASSERT_NE(m_pToken, nullptr);
    }

    static ContainerInfoRecord NamedRecord(const char* name) {
        ContainerInfoRecord record{};
        std::memcpy(record.name, name, std::strlen(name));
        record.status = CONTAINER_IN_USE;
        record.type = CONTAINER_TYPE_RSA;
        return record;
    }

    // What InitToken must remove whatever its result: the key's certificate cache file and
    // its stored login state.
    static std::filesystem::path MakeCertCacheFile() {
        // Creates an empty file at the path the certificate cache uses for this serial, so its
        // removal by InitToken can be seen.
        std::filesystem::path file;
        EXPECT_EQ(CertCacheFilePath(kSerialText.c_str(), &file), QXR_OK);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream{file};
        return file;
    }
    // Stores login state 2 under the serial's hex text and the application ID.
    static void StoreLogin() {
        const std::uint32_t user = 2;
        ASSERT_EQ(GetIInProcessSharedPreference(1)->Set(Key(), kSerialText.size(), kAppId, &user),
                  QXR_OK);
    }
    static std::uint32_t StoredLogin() {
        // Starts at 9, so a 0 can only come from Get having written it.
        std::uint32_t state = 9;
        EXPECT_EQ(GetIInProcessSharedPreference(1)->Get(Key(), kSerialText.size(), kAppId, nullptr,
                                                        &state),
                  QXR_OK);
        return state;
    }
    static const std::uint8_t* Key() {
        return reinterpret_cast<const std::uint8_t*>(kSerialText.data());
    }

    CToken* m_pToken = nullptr;
    CTransportDevice* m_pTransport = nullptr;
};

TEST_F(TokenInit, AWrongSOPinLeavesTheFilesButUnregistersTheCertificates) {
    const ContainerInfoRecord kept = NamedRecord("KEPT");
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&kept, 0, 1), QXR_OK);
    // Snapshot of the container records, to show that a refused initialisation leaves them byte
    // for byte.
    const Bytes records = CardRecords();
    const std::filesystem::path certCache = MakeCertCacheFile();
    ASSERT_NO_FATAL_FAILURE(StoreLogin());

    // The wrong SO PIN leaves the records and the label as they were, but the certificate cache
    // file and the stored login state still go.
    EXPECT_EQ(m_pToken->InitToken("WRONG-SO", 8, "NEW", kNoClosing), QXR_PIN_INCORRECT);
    EXPECT_EQ(CardRecords(), records);
    EXPECT_EQ(m_card->State().identity.label, "QXK Virtual Key");
    EXPECT_FALSE(std::filesystem::exists(certCache));
    EXPECT_EQ(StoredLogin(), 0u);
}

// The application is made anew: empty container records, the label cut to 32 characters,
// a user PIN that no login can use until the SO sets one.
TEST_F(TokenInit, SuccessMakesTheApplicationAnew) {
    const ContainerInfoRecord dropped = NamedRecord("DROPPED");
    // Record 3 is written and then read back so it sits in the token's cache. The zeroed reread
    // after initialisation shows that this cache was dropped too.
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&dropped, 3, 1), QXR_OK);
    ContainerInfoRecord read[kContainerCount];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(read, 0, kContainerCount), QXR_OK);
    ASSERT_EQ(std::string(read[3].name), "DROPPED") << "the records are cached now";

    // The sessions close after the SO PIN was taken and before anything is erased.
    const Bytes before = CardRecords();
    int closings = 0;
    // The callback runs exactly once, and while it runs the card records must still be unchanged.
    ASSERT_EQ(m_pToken->InitToken(kSoPin, 8, kLongLabel.c_str(),
                                  [&] {
                                      ++closings;
                                      EXPECT_EQ(CardRecords(), before);
                                  }),
              QXR_OK);
    EXPECT_EQ(closings, 1);
    EXPECT_EQ(CardRecords(), Bytes(kContainerInfoFileSize, 0x00));
    // Refilled with 0xCC, so the zeros that follow must come from the reread.
    std::memset(read, 0xCC, sizeof read);
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(read, 0, kContainerCount), QXR_OK);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(read);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof read), Bytes(kContainerInfoFileSize, 0x00));
    EXPECT_EQ(m_card->State().identity.label, kLongLabel.substr(0, 32));
    // No user tries remain, so the free private memory reads 0 and the user PIN reports locked,
    // while the SO PIN still verifies.
    EXPECT_EQ(UserTriesLeft(), 0u);
    EXPECT_EQ(m_pToken->IsInitialized(), 1u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_pToken->GetTokenInfo(&info), QXR_OK);
    EXPECT_EQ(info.ulFreePrivateMemory, 0u);
    EXPECT_EQ(PinVerifyStatus(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER)),
              QXR_PIN_LOCKED);
    EXPECT_EQ(m_pToken->GetIDevice()->VerifyPIN(kSoPin, PIN_TYPE_SO), QXR_OK);
}

// Refused before the key is touched; the label is looked at once the application was made
// current.
TEST_F(TokenInit, ArgumentsAndTheKeyFormat) {
    // A null SO PIN, and SO PINs of 5 and 17 characters, are refused before any card exchange. The
    // 8-character kSoPin is accepted.
    EXPECT_EQ(m_pToken->InitToken(nullptr, 8, "LABEL", kNoClosing), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pToken->InitToken("SO-12", 5, "LABEL", kNoClosing), QXR_PIN_LEN_RANGE);
    EXPECT_EQ(m_pToken->InitToken("SO-1234567890ABCD", 17, "LABEL", kNoClosing), QXR_PIN_LEN_RANGE);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
    // An empty or null label is refused with QXR_INVALID_PARAM, and still no exchange is recorded.
    EXPECT_EQ(m_pToken->InitToken(kSoPin, 8, "", kNoClosing), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pToken->InitToken(kSoPin, 8, nullptr, kNoClosing), QXR_INVALID_PARAM);
    // The device made the application current itself, and nobody else talked to the key.
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
    m_pTransport->ForgetExchanges();

    FormatInfo format{};
    ASSERT_EQ(GetFormatInfoCache()->GetInfo(Key(), kSerialText.size(), &format, 0), QXR_OK);
    // The interfaces cached in the format information are replaced. InitToken then returns
    // QXR_NOT_SUPPORTED from the cache alone, with no exchange with the key.
    format.interfaces = API_TYPE_CSP | API_TYPE_GM;
    ASSERT_EQ(GetFormatInfoCache()->SetInfo(Key(), kSerialText.size(), &format, 0), QXR_OK);
    EXPECT_EQ(m_pToken->InitToken(kSoPin, 8, "LABEL", kNoClosing), QXR_NOT_SUPPORTED);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
}

TEST_F(TokenInit, AnUnformattedKeyHasNoApplicationToInitialise) {
    CTransportDevice* device = OpenDevice();
    ASSERT_NE(device, nullptr);
    // A CToken built directly, with its last two arguments 0, is stored in m_tokens so the fixture
    // releases it. InitToken on it returns QXR_DEVICE_NOT_FORMATTED.
    auto* unformatted = new CToken(device, kSerialText.c_str(), kSerialText.size(), 7, 1, 0, 0);
    m_tokens.push_back(unformatted);
    EXPECT_EQ(unformatted->InitToken(kSoPin, 8, "LABEL", kNoClosing), QXR_DEVICE_NOT_FORMATTED);
    EXPECT_EQ(unformatted->IsInitialized(), 0u);
}

}  // namespace
