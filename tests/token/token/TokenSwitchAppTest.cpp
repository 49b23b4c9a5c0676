// Making the token's application current again, counting the commands that reach the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "token/CardTokenFixture.h"
#include "token/token/CallKeyHold.h"

namespace {

// The key MakeKey builds before every test; the classic token below is built with kSerialText, and
// RecordedDF looks the cache up under the same text.
const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x01};
const std::string kSerialText = "5158000000001601";

// Commands() entries are compared for equality with these, so each names a command by its leading
// bytes: class and instruction for the query and kVerify, with P1 and P2 added for the selections.
const Bytes kCurrentDFQuery = {0x80, 0xA6};
const Bytes kSelectMF = {0x00, 0xA4, 0x3F, 0x00};
// Every expected command list reaches an application through kSelectMF first, so kSelectApp and
// kSelectOtherApp each come right after kSelectMF.
const Bytes kSelectApp = {0x00, 0xA4, 0x4F, 0x02};
const Bytes kSelectOtherApp = {0x00, 0xA4, 0x4F, 0x03};
const Bytes kVerify = {0x80, 0x18};  // the newest COS's PIN verification

// Each test starts from the key MakeKey made; the helpers look at the DF recorded in the device
// info cache, which all device objects on the key share, and at what one transport sent.
class TokenSwitchApp : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        // ASSERT_NO_FATAL_FAILURE stops SetUp when MakeKey fails, so no test body runs without a
        // key.
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
    }

    // The key's current DF as every process knows it.
    static std::uint16_t RecordedDF() {
        // dfId stays 0 if GetInfo fails; the EXPECT marks the failure but RecordedDF still
        // returns, so the caller's comparison fails as well.
        std::uint16_t dfId = 0;
        EXPECT_EQ(GetDevInfoCache()->GetInfo(Key(), kSerialText.size(), &dfId, QX_CACHE_INFO_APPID),
                  QXR_OK);
        return dfId;
    }
    static const std::uint8_t* Key() {
        // The cache key is the serial text without a terminator; its length is passed separately
        // as kSerialText.size().
        return reinterpret_cast<const std::uint8_t*>(kSerialText.data());
    }

    // Another process selects the other application on the key.
    void SelectOtherAppElsewhere() {
        CTransportDevice* other = OpenDevice();
        // ASSERT_NE only leaves this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->SelectFile(FID_MF), QXR_OK);
        EXPECT_EQ(other->SelectFile(kOtherAppId), QXR_OK);
        other->Release();
    }

    static bool Sent(const CTransportDevice* transport, const Bytes& command) {
        // Searches the whole log, so a command counts as sent wherever it came among the others;
        // the tests use it to show that kVerify was never sent.
        const std::vector<Bytes> commands = transport->Commands();
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    }
};

// A token built on a reader with FID_SAFEAPP answers QXR_OK without exchanging anything even when
// forced to another DF; a forced HID switch sends nothing until another device object really
// selects something, and then goes to the app from the MF without a kCurrentDFQuery.
TEST_F(TokenSwitchApp, ClassicModelAndAlreadyCurrentSendNothing) {
    CTransportDevice* reader = OpenDevice(DEVICE_TYPE_READER);
    ASSERT_NE(reader, nullptr);
    auto* classic =
        new CToken(reader, kSerialText.c_str(), kSerialText.size(), 0x03, 0, FID_SAFEAPP, 1);
    m_tokens.push_back(classic);
    // Forgets what constructing the token exchanged, so the check after the call sees only the
    // call's own commands.
    reader->ForgetExchanges();
    EXPECT_EQ(classic->SwitchToCurrentApp(1, kOtherAppId, 1), QXR_OK);
    EXPECT_TRUE(reader->Exchanges().empty());

    CTransportDevice* transport = nullptr;
    CToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
    ASSERT_NE(token, nullptr);
    // The shared record must name kAppId first, or the calls below would be switches rather than
    // the already-current case.
    ASSERT_EQ(RecordedDF(), kAppId);
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_TRUE(transport->Exchanges().empty());
    EXPECT_EQ(token->SwitchToCurrentApp(1, 0, 0), QXR_OK);
    EXPECT_TRUE(transport->Exchanges().empty()) << "forced on a key nobody else talked to";
    CTransportDevice* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    std::uint16_t otherDF = 0;
    // Only a query: the key's current DF does not change, so the next forced switch still has
    // nothing to send.
    EXPECT_EQ(other->GetCurrentDFFid(&otherDF), QXR_OK);
    other->Release();
    EXPECT_EQ(token->SwitchToCurrentApp(1, 0, 0), QXR_OK);
    EXPECT_TRUE(transport->Exchanges().empty())
        << "another device object only asked the key its current DF, which moves nothing";
    transport->ForgetExchanges();
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(token->SwitchToCurrentApp(1, 0, 0), QXR_OK);
    EXPECT_EQ(transport->Commands(), (std::vector<Bytes>{kSelectMF, kSelectApp}))
        << "where another device object left the key, without asking it";

    CTransportDevice* typeless = nullptr;
    // A status code is passed as the device type; the switch then fails with QXR_DEVICE_ERROR
    // before any exchange.
    CToken* untyped = OpenToken(QXR_NOT_SUPPORTED, &typeless);
    ASSERT_NE(untyped, nullptr);
    EXPECT_EQ(untyped->SwitchToCurrentApp(0, 0, 0), QXR_DEVICE_ERROR);
    EXPECT_TRUE(typeless->Exchanges().empty());
}

// A reader may have reset the card: the key is asked for its current DF each time, and the
// cached user PIN is verified again after the application was selected.
TEST_F(TokenSwitchApp, AnotherDFOnAReaderSelectsTheAppAndVerifiesTheCachedPIN) {
    CTransportDevice* transport = nullptr;
    auto* token = OpenToken<CLoggedInToken>(DEVICE_TYPE_READER, &transport);
    ASSERT_NE(token, nullptr);
    // The PIN is cached in the token and verified on the card, so both sides start logged in.
    ASSERT_EQ(token->CacheUserPIN(kUserPin), QXR_OK);
    ASSERT_EQ(token->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    transport->ForgetExchanges();

    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_EQ(transport->Commands(), std::vector<Bytes>{kCurrentDFQuery}) << "already current";

    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    // Ending the login on the token's own device means the card no longer holds it, so the switch
    // has to send kVerify after selecting.
    ASSERT_EQ(token->GetIDevice()->ClearSecureState(), QXR_OK);
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    const std::vector<Bytes> commands = transport->Commands();
    // At least four: the three fixed commands, then kVerify last; anything between them is not
    // checked.
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(std::vector<Bytes>(commands.begin(), commands.begin() + 3),
              (std::vector<Bytes>{kCurrentDFQuery, kSelectMF, kSelectApp}));
    EXPECT_EQ(commands.back(), kVerify);
    // Status 0x9000 on the last exchange means the card accepted the cached PIN; the unchanged
    // tries count confirms no attempt was spent.
    EXPECT_EQ(transport->Exchanges().back().sw, 0x9000);
    EXPECT_EQ(token->GetIDevice()->IsPINCached(), 1);
    EXPECT_EQ(RecordedDF(), kAppId);
    EXPECT_EQ(UserTriesLeft(), kUserTries);
}

// A HID key's login that another process ended on the card is restored from the cached
// PIN, whatever DF is current; a login the card still holds costs no command.
TEST_F(TokenSwitchApp, ALoginTheCardForgotIsRestoredOnAnyKey) {
    CTransportDevice* transport = nullptr;
    auto* token = OpenToken<CLoggedInToken>(DEVICE_TYPE_HID, &transport);
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->CacheUserPIN(kUserPin), QXR_OK);
    ASSERT_EQ(token->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_TRUE(transport->Exchanges().empty()) << "the card holds the login";

    CTransportDevice* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    // Another device object ends the login without selecting anything, so the DF stays put and
    // only the login must come back.
    EXPECT_EQ(other->ClearSecureState(), QXR_OK);
    other->Release();
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    const std::vector<Bytes> commands = transport->Commands();
    // Counted rather than compared as a list: exactly one kVerify, whatever else the HID switch
    // sends.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), kVerify), 1);
    EXPECT_EQ(transport->Exchanges().back().sw, 0x9000);
    EXPECT_EQ(token->GetIDevice()->IsPINCached(), 1);
    EXPECT_EQ(UserTriesLeft(), kUserTries);
}

// A cached PIN the card refuses ends the login and is never sent again; a failed selection
// is the result and skips the restore, and an application the key no longer has leaves the
// token stale.
TEST_F(TokenSwitchApp, ARefusedRestoreEndsTheLoginAndAFailedSelectionSkipsIt) {
    CTransportDevice* transport = nullptr;
    auto* token = OpenToken<CLoggedInToken>(DEVICE_TYPE_READER, &transport);
    ASSERT_NE(token, nullptr);
    // Cached but never verified, so this PIN is first checked during the restore.
    ASSERT_EQ(token->CacheUserPIN("WRONG-PIN"), QXR_OK);

    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    // The refused restore is not the switch's result: the call still returns QXR_OK.
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_EQ(RecordedDF(), kAppId) << "the application was selected all the same";
    EXPECT_EQ(UserTriesLeft(), kUserTries - 1);
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_FALSE(Sent(transport, kVerify)) << "a refused PIN is not tried again";
    EXPECT_EQ(UserTriesLeft(), kUserTries - 1);

    // Caching the right PIN again makes a restore possible, so the missing kVerify below comes
    // from the failed selection alone.
    ASSERT_EQ(token->CacheUserPIN(kUserPin), QXR_OK);
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    transport->FailSelectOf(kAppId);
    transport->ForgetExchanges();
    EXPECT_EQ(token->IsRemoved(), 0u);
    // The result is the selection's own status, and IsRemoved goes from 0 to 1.
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_SW_FILE_NOT_FOUND);
    EXPECT_FALSE(Sent(transport, kVerify));
    EXPECT_EQ(token->IsRemoved(), 1u);
}

// A call that sends the key nothing holds it only when the card facts show that the
// application or the login moved since the token's last exchange, or the key is in a reader,
// which may have been reset; the check then sends what a call that sends does.
TEST_F(TokenSwitchApp, ACallSendingNothingHoldsTheKeyOnlyWhenTheFactsShowAMove) {
    // Ends the login on the card without moving the DF.
    const auto clearSecureState = [this] {
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->ClearSecureState(), QXR_OK);
        other->Release();
    };
    // Only queries the key, which moves nothing.
    const auto askCurrentDF = [this] {
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        std::uint16_t dfId = 0;
        EXPECT_EQ(other->GetCurrentDFFid(&dfId), QXR_OK);
        other->Release();
    };
    // held is what HoldsKeyForCall must report after the call; lastCommand is the last command
    // sent, empty when nothing was sent.
    const struct {
        const char* name;
        std::uint32_t deviceType;
        std::function<void()> elsewhere;
        bool held;
        Bytes lastCommand;
    } rows[] = {
        {"untouched", DEVICE_TYPE_HID, [] {}, false, {}},
        {"another asked the current DF", DEVICE_TYPE_HID, askCurrentDF, false, {}},
        {"another selected its application", DEVICE_TYPE_HID,
         [this] { SelectOtherAppElsewhere(); }, true, kVerify},
        {"another ended the login", DEVICE_TYPE_HID, clearSecureState, true, kVerify},
        {"a reader", DEVICE_TYPE_READER, [] {}, true, kCurrentDFQuery},
    };
    // Each row opens and logs in its own token before row.elsewhere acts on the key.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CTransportDevice* transport = nullptr;
        auto* token = OpenToken<CLoggedInToken>(row.deviceType, &transport);
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->CacheUserPIN(kUserPin), QXR_OK);
        ASSERT_EQ(token->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        // The lambdas' ASSERT_NE only returns from the lambda; this wrapper stops the row as well.
        ASSERT_NO_FATAL_FAILURE(row.elsewhere());
        // Cleared after row.elsewhere, so the log holds only what SwitchToCurrentAppIfMoved sends.
        transport->ForgetExchanges();

        BeginCallKeyHold();
        EXPECT_EQ(token->SwitchToCurrentAppIfMoved(), QXR_OK);
        // Read before EndCallKeyHold, while the window BeginCallKeyHold opened is still open.
        EXPECT_EQ(HoldsKeyForCall(token), row.held);
        EndCallKeyHold();
        const std::vector<Bytes> commands = transport->Commands();
        // An empty log compares as empty Bytes, the lastCommand of the rows that expect nothing
        // sent.
        EXPECT_EQ(commands.empty() ? Bytes{} : commands.back(), row.lastCommand);
        EXPECT_EQ(token->GetIDevice()->IsPINCached(), 1);
    }
}

// A failed MF selection still leaves FID_MF in the shared record, and the next switch starts from
// there, selecting the MF and the app without asking the key.
TEST_F(TokenSwitchApp, AFailedMFSelectLeavesTheMFRecorded) {
    CTransportDevice* transport = nullptr;
    CToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
    ASSERT_NE(token, nullptr);
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    transport->FailSelectOf(FID_MF);
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(RecordedDF(), FID_MF);

    // std::nullopt lifts the planted selection failure.
    transport->FailSelectOf(std::nullopt);
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_EQ(transport->Commands(), (std::vector<Bytes>{kSelectMF, kSelectApp}))
        << "from where the failed selection left the key";
    EXPECT_EQ(RecordedDF(), kAppId);
}

// A DF handed to the switch is selected and recorded, but GetAppID changes only when the last
// argument is 1; once kept, a plain switch finds it current and sends nothing.
TEST_F(TokenSwitchApp, AGivenDFIsSelectedAndKeptOnlyWhenAsked) {
    CTransportDevice* transport = nullptr;
    CToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
    ASSERT_NE(token, nullptr);
    std::uint16_t appId = 0;

    EXPECT_EQ(token->SwitchToCurrentApp(0, kOtherAppId, 0), QXR_OK);
    EXPECT_EQ(transport->Commands(), (std::vector<Bytes>{kSelectMF, kSelectOtherApp}));
    EXPECT_EQ(RecordedDF(), kOtherAppId);
    ASSERT_EQ(token->GetAppID(&appId), QXR_OK);
    EXPECT_EQ(appId, kAppId);

    // A plain switch goes back to kAppId, the token's own app, since the given DF was not kept.
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_EQ(RecordedDF(), kAppId);
    EXPECT_EQ(token->SwitchToCurrentApp(0, kOtherAppId, 1), QXR_OK);
    ASSERT_EQ(token->GetAppID(&appId), QXR_OK);
    EXPECT_EQ(appId, kOtherAppId);
    transport->ForgetExchanges();
    EXPECT_EQ(token->SwitchToCurrentApp(0, 0, 0), QXR_OK);
    EXPECT_TRUE(transport->Exchanges().empty());
}

}  // namespace
