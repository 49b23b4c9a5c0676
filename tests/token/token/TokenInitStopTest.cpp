// A token initialisation whose process stops after any card write, in-process on the virtual
// key: a process started afterwards finds the old token whole, a token that says it is not
// initialised and initialises again, or the new token whole; the user PIN it made is set by
// the SO, logs in and keeps an object for the next process. And the flags of an initialised
// token say what a user login meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "token/KeyPairGenFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

constexpr char kOldLabel[] = "QXK Virtual Key";
constexpr char kNewLabel[] = "k-it-new";
constexpr char kNewUserPin[] = "NEWUSER-1";
constexpr CK_FLAGS kUserPinFlags = CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED;

enum class Found { Old, Half, New };

const char* NameOf(Found found) {
    switch (found) {
        case Found::Old:
            return "the old token";
        case Found::Half:
            return "a token not initialised";
        case Found::New:
            break;
    }
    return "the new token";
}

std::string LabelOf(const CK_TOKEN_INFO& info) {
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

class TokenInitStop : public KeyPairGenFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x71, 0x1E}));
        ISession* writer = UserSession();
        ASSERT_NE(writer, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(writer->GetIToken()));
        ASSERT_EQ(MakeObject(writer, "old"), CKR_OK);
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    static CK_RV MakeObject(ISession* session, const std::string& label) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, label)
            .Text(CKA_VALUE, label + " value");
        CK_OBJECT_HANDLE handle = 0;
        return session->CreateObject(attributes.Data(), attributes.Count(), &handle);
    }

    static std::vector<std::string> LabelsOf(IToken* token) {
        std::vector<std::string> labels;
        for (IObject* object : token->GetTokenObjectList(1)) {
            if (ObjectClassOf(*object) != CKO_DATA) continue;
            const ObjectLabel label = ObjectLabelOf(*object);
            labels.emplace_back(label.text.data(), label.length);
        }
        return labels;
    }

    // The initialisation as C_InitToken makes it, in a process of its own whose key lets
    // `allowed` card writes through, or all of them; *writes counts those it sent.
    QXR Run(std::optional<std::size_t> allowed, std::size_t* writes) {
        CTransportDevice* transport = nullptr;
        IToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
        if (!token) return QXR_FAILED;
        if (allowed) transport->StopAfterCardWrites(*allowed);
        const QXR status =
            token->InitToken(kSoPin, 8, kNewLabel, [token] { token->CloseAllSessions(); });
        token->ClearTokenObjects();
        if (writes)
            *writes = static_cast<std::size_t>(std::count_if(
                transport->Exchanges().begin(), transport->Exchanges().end(),
                [](const CardExchange& exchange) { return IsCardWrite(exchange.command); }));
        return status;
    }

    // What a process started now finds; a token that says it is not initialised has no user
    // PIN to log in with and lists no objects.
    Found Look() {
        IToken* token = OpenToken();
        CK_TOKEN_INFO info{};
        if (!token || token->GetTokenInfo(&info) != QXR_OK) {
            ADD_FAILURE() << "no token information";
            return Found::Half;
        }
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
            EXPECT_EQ(info.flags, CKF_RNG);
            // Also where a session comes before the token information.
            for (IToken* opened : {token, static_cast<IToken*>(OpenToken())}) {
                ISession* session = opened ? Open(opened, kRW) : nullptr;
                if (!session) continue;
                EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
                EXPECT_TRUE(LabelsOf(opened).empty());
            }
            return Found::Half;
        }
        const bool old = LabelOf(info) == kOldLabel;
        EXPECT_EQ(LabelOf(info), old ? kOldLabel : kNewLabel);
        EXPECT_EQ(info.flags & kUserPinFlags, old ? CKF_USER_PIN_INITIALIZED : CKF_USER_PIN_LOCKED);
        if (Open(token, kRO)) {
            EXPECT_EQ(LabelsOf(token),
                      old ? std::vector<std::string>{"old"} : std::vector<std::string>{});
        }
        return old ? Found::Old : Found::New;
    }

    // The SO sets the user PIN the initialisation left unset; the user logs in with it and
    // makes an object, which a process started afterwards lists.
    void SetUserPinAndKeepAnObject() {
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ISession* so = Open(token, kRW);
        ASSERT_NE(so, nullptr);
        ASSERT_EQ(Login(so, CKU_SO, kSoPin), CKR_OK);
        ASSERT_EQ(so->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)), CKR_OK);
        ASSERT_EQ(so->Logout(), CKR_OK);
        ASSERT_EQ(Login(so, CKU_USER, kNewUserPin), CKR_OK);
        ASSERT_EQ(MakeObject(so, "new"), CKR_OK);

        IToken* next = OpenToken();
        ASSERT_NE(next, nullptr);
        ASSERT_NE(Open(next, kRO), nullptr);
        EXPECT_EQ(LabelsOf(next), std::vector<std::string>{"new"});
    }
};

TEST_F(TokenInitStop, AfterEveryCardWriteTheTokenIsWholeOrSaysItIsNotInitialised) {
    std::size_t writes = 0;
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    ASSERT_EQ(Run(std::nullopt, &writes), QXR_OK);
    ASSERT_GE(writes, 12u) << "erase, label, files, key records";

    // The erase is the first write and the user PIN the last.
    for (std::size_t allowed = 0; allowed <= writes; ++allowed) {
        SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(writes) + " writes");
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        EXPECT_EQ(Run(allowed, nullptr) == QXR_OK, allowed == writes);
        const Found expected = allowed == 0        ? Found::Old
                               : allowed == writes ? Found::New
                                                   : Found::Half;
        EXPECT_STREQ(NameOf(Look()), NameOf(expected));

        // Initialised again by the next process whatever was left, the token is whole.
        ASSERT_EQ(Run(std::nullopt, nullptr), QXR_OK);
        EXPECT_STREQ(NameOf(Look()), NameOf(Found::New));
        ASSERT_NO_FATAL_FAILURE(SetUserPinAndKeepAnObject());
    }
}

// The user PIN flags against a user login: unset and locked after the initialisation, set
// by the SO, then blocked by wrong PINs.
TEST_F(TokenInitStop, TheFlagsSayWhatAUserLoginMeets) {
    ASSERT_EQ(Run(std::nullopt, nullptr), QXR_OK);
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    const auto userPinFlags = [&] {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(token->GetTokenInfo(&info), QXR_OK);
        EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
        return info.flags & kUserPinFlags;
    };

    EXPECT_EQ(userPinFlags(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_PIN_LOCKED);

    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(session->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)), CKR_OK);
    ASSERT_EQ(session->Logout(), CKR_OK);
    EXPECT_EQ(userPinFlags(), CKF_USER_PIN_INITIALIZED);
    ASSERT_EQ(Login(session, CKU_USER, kNewUserPin), CKR_OK);
    ASSERT_EQ(session->Logout(), CKR_OK);

    CK_RV rv = CKR_OK;
    for (int tries = 0; tries < 10 && rv != CKR_PIN_LOCKED; ++tries)
        rv = Login(session, CKU_USER, kUserPin);
    EXPECT_EQ(rv, CKR_PIN_LOCKED);
    EXPECT_EQ(userPinFlags(), CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(session, CKU_USER, kNewUserPin), CKR_PIN_LOCKED);
}

}  // namespace
