/*
 * Checks the reader transport and the reader probe against a strict mock of the PC/SC calls, so
 * every call either code path makes must be scripted and any other call fails the test.
 * CPcscContext wraps the mock and owns the current context. CTestDevCCID exposes the transport's
 * protected open, send and close. The fixture builds mock, context and device in that order, so
 * each can take the one before it. Tests script contexts, connects, transmits, reconnects and
 * transactions, then check the QXR results and the bytes left in the reply buffer. CcidProbe
 * drives EnumCCIDReaders over the same scripted context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "device/DeviceMutexName.h"
#include "device/cache/Cache.h"
#include "device/transports/CcidEnumeration.h"
#include "device/transports/DevCCID.h"
#include "platform/NamedObjects.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::_;
using testing::DoAll;
using testing::InSequence;
using testing::Return;
using testing::SetArgPointee;

// Distinct values, so an expectation can tell which context or handle a call was given.
constexpr SCARDCONTEXT kFirstContext = 0x1111;
constexpr SCARDCONTEXT kSecondContext = 0x2222;
constexpr SCARDHANDLE kCard = 0x77;
constexpr const char* kReader = "TAVRIMON SMARTCARD READER 00 00";

class MockPcscApi : public IPcscApi {
public:
    MOCK_METHOD(LONG, EstablishContext, (DWORD, SCARDCONTEXT*), (override));
    MOCK_METHOD(LONG, ReleaseContext, (SCARDCONTEXT), (override));
    MOCK_METHOD(LONG, ListReaders, (SCARDCONTEXT, std::vector<std::string>*), (override));
    MOCK_METHOD(LONG, Connect, (SCARDCONTEXT, const char*, SCARDHANDLE*, DWORD*), (override));
    MOCK_METHOD(LONG, Reconnect, (SCARDHANDLE, DWORD, DWORD*), (override));
    MOCK_METHOD(LONG, Disconnect, (SCARDHANDLE, DWORD), (override));
    MOCK_METHOD(LONG, GetAtr, (SCARDHANDLE, std::uint8_t*, DWORD*), (override));
    MOCK_METHOD(LONG, Transmit,
                (SCARDHANDLE, DWORD, const std::uint8_t*, DWORD, std::uint8_t*, DWORD*),
                (override));
    MOCK_METHOD(LONG, BeginTransaction, (SCARDHANDLE), (override));
    MOCK_METHOD(LONG, EndTransaction, (SCARDHANDLE, DWORD), (override));
};

// The using-declarations make the protected open, send and close callable from the tests, and the
// constructors are inherited, so the device is built from a CPcscContext.
class CTestDevCCID : public CDevCCID {
public:
    using CDevCCID::__Close;
    using CDevCCID::__Open;
    using CDevCCID::__SendAPDU;
    using CDevCCID::CDevCCID;
};

// A transmit that answers the bytes of answer.
auto Answers(const Bytes& answer) {
    // The answer is copied only if the caller's capacity holds it whole; otherwise
    // SCARD_E_INSUFFICIENT_BUFFER is returned and nothing is written. An empty answer succeeds
    // with length 0.
    return [answer](SCARDHANDLE, DWORD, const std::uint8_t*, DWORD, std::uint8_t* out,
                    DWORD* outLength) {
        if (*outLength < answer.size()) return LONG{SCARD_E_INSUFFICIENT_BUFFER};
        std::copy(answer.begin(), answer.end(), out);
        *outLength = static_cast<DWORD>(answer.size());
        return LONG{SCARD_S_SUCCESS};
    };
}

auto ConnectsWith(DWORD protocol) {
    // Argument 2 receives the card handle and argument 3 the negotiated protocol, as a successful
    // connect would fill them.
    return DoAll(SetArgPointee<2>(kCard), SetArgPointee<3>(protocol), Return(SCARD_S_SUCCESS));
}

class CcidTransport : public testing::Test {
protected:
    void ExpectContexts(std::initializer_list<SCARDCONTEXT> contexts) {
        // InSequence makes the listed contexts be handed out in order, one per EstablishContext
        // call, and any extra call fails under the strict mock.
        InSequence order;
        for (SCARDCONTEXT context : contexts)
            EXPECT_CALL(m_api, EstablishContext(_, _))
                .WillOnce(DoAll(SetArgPointee<1>(context), Return(SCARD_S_SUCCESS)));
    }

    void OpenWith(DWORD protocol) {
        ExpectContexts({kFirstContext});
        EXPECT_CALL(m_api, Connect(kFirstContext, testing::StrEq(kReader), _, _))
            .WillOnce(ConnectsWith(protocol));
        ASSERT_EQ(m_device.__Open(kReader), QXR_OK);
        // The one Disconnect that the opened connection may make when the device closes is
        // declared after the open, with SCARD_LEAVE_CARD.
        EXPECT_CALL(m_api, Disconnect(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD)));
    }

    QXR Send(const Bytes& apdu, std::uint32_t capacity = 256) {
        // The 0xEE fill makes bytes the transport did not write easy to tell apart.
        m_reply.assign(capacity, 0xEE);
        m_replyLength = capacity;
        return m_device.__SendAPDU(apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                   m_reply.data(), &m_replyLength, 1);
    }
    // Only the first m_replyLength bytes count as the reply.
    Bytes Reply() const { return Bytes(m_reply.begin(), m_reply.begin() + m_replyLength); }

    // Members are declared in construction order: the context takes the mock and the device takes
    // the context. Reordering them would hand over unbuilt objects.
    testing::StrictMock<MockPcscApi> m_api;
    CPcscContext m_context{m_api};
    CTestDevCCID m_device{m_context};
    Bytes m_reply;
    std::uint32_t m_replyLength = 0;
};

// Only invalid handle, no service and service stopped make the open release the first context,
// take a second one and connect again. Other connect failures end in QXR_DEVICE_ERROR with no
// second context.
TEST_F(CcidTransport, OpenMakesTheContextAgainOnlyWhenTheServiceCallsItUnusable) {
    struct {
        LONG firstConnect;
        bool bRemade;
    } cases[] = {
        {static_cast<LONG>(SCARD_E_INVALID_HANDLE), true},
        {static_cast<LONG>(SCARD_E_NO_SERVICE), true},
        {static_cast<LONG>(SCARD_E_SERVICE_STOPPED), true},
        {static_cast<LONG>(SCARD_E_UNKNOWN_READER), false},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), false},
    };
    for (const auto& c : cases) {
        // Each case gets its own mock, context and device, so the expectations of one case cannot
        // be met by another.
        testing::StrictMock<MockPcscApi> api;
        CPcscContext context(api);
        CTestDevCCID device(context);
        EXPECT_CALL(api, EstablishContext(_, _))
            .WillOnce(DoAll(SetArgPointee<1>(kFirstContext), Return(SCARD_S_SUCCESS)))
            .WillRepeatedly(DoAll(SetArgPointee<1>(kSecondContext), Return(SCARD_S_SUCCESS)));
        EXPECT_CALL(api, Connect(kFirstContext, _, _, _)).WillOnce(Return(c.firstConnect));
        if (c.bRemade) {
            EXPECT_CALL(api, ReleaseContext(kFirstContext));
            EXPECT_CALL(api, Connect(kSecondContext, _, _, _))
                .WillOnce(ConnectsWith(SCARD_PROTOCOL_T1));
            EXPECT_CALL(api, Disconnect(kCard, _));
        }
        EXPECT_EQ(device.__Open(kReader), c.bRemade ? QXR_OK : QXR_DEVICE_ERROR)
            << std::hex << c.firstConnect;
    }
}

TEST_F(CcidTransport, OpenFailsWhenNoContextCanBeHadAgain) {
    // When the first context cannot be had, the open returns QXR_FAILED without attempting a
    // connect.
    EXPECT_CALL(m_api, EstablishContext(_, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
    EXPECT_EQ(m_device.__Open(kReader), QXR_FAILED);

    {
        InSequence order;
        EXPECT_CALL(m_api, EstablishContext(_, _))
            .WillOnce(DoAll(SetArgPointee<1>(kFirstContext), Return(SCARD_S_SUCCESS)));
        EXPECT_CALL(m_api, Connect(kFirstContext, _, _, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
        EXPECT_CALL(m_api, ReleaseContext(kFirstContext));
        EXPECT_CALL(m_api, EstablishContext(_, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
    }
    // Here the connect reports no service, and the context is released and remade, but the remake
    // fails, so the open again gives QXR_FAILED.
    EXPECT_EQ(m_device.__Open(kReader), QXR_FAILED);
}

TEST_F(CcidTransport, CommandsTravelWithTheNegotiatedProtocol) {
    for (DWORD protocol : {DWORD{SCARD_PROTOCOL_T0}, DWORD{SCARD_PROTOCOL_T1}}) {
        testing::StrictMock<MockPcscApi> api;
        CPcscContext context(api);
        CTestDevCCID device(context);
        // The context value is left unset, so the connect is matched with a wildcard.
        EXPECT_CALL(api, EstablishContext(_, _)).WillOnce(Return(SCARD_S_SUCCESS));
        EXPECT_CALL(api, Connect(_, _, _, _)).WillOnce(ConnectsWith(protocol));
        ASSERT_EQ(device.__Open(kReader), QXR_OK);
        // The transmit must carry the protocol the connect returned and all 5 command bytes.
        EXPECT_CALL(api, Transmit(kCard, protocol, _, 5, _, _))
            .WillOnce(Answers(Hex("03 01 90 00")));
        const Bytes apdu = Hex("80 32 00 04 00");
        Bytes reply(16);
        std::uint32_t replyLength = static_cast<std::uint32_t>(reply.size());
        EXPECT_EQ(device.__SendAPDU(apdu.data(), 5, reply.data(), &replyLength, 1), QXR_OK);
        // The answer 03 01 90 00 loses its status word, leaving 2 data bytes.
        EXPECT_EQ(replyLength, 2u);
        EXPECT_CALL(api, Disconnect(kCard, _));
    }
}

TEST_F(CcidTransport, AnswersAreSplitIntoDataAndStatusWord) {
    OpenWith(SCARD_PROTOCOL_T1);
    struct {
        Bytes answer;
        std::uint32_t capacity;
        QXR status;
        Bytes data;
    } cases[] = {
        {Hex("01 02 03 90 00"), 3, QXR_OK, Hex("01 02 03")},
        {Hex("90 00"), 0, QXR_OK, {}},
        {Hex("6A 82"), 16, 0xC0006A82, {}},
        {Hex("01 02 03 90 00"), 2, QXR_BUFFER_TOO_SMALL, {}},
        {Hex("90"), 16, QXR_BUFFER_TOO_SMALL, {}},
        {{}, 16, QXR_BUFFER_TOO_SMALL, {}},
    };
    for (const auto& c : cases) {
        EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _)).WillOnce(Answers(c.answer));
        const QXR status = Send(Hex("00 B0 00 00 03"), c.capacity);
        EXPECT_EQ(status, c.status) << std::hex << status;
        // The reply bytes are checked only for QXR_OK and card statuses. Other expected failures
        // skip the check.
        if (status == c.status && !IsCardStatus(status) && status != QXR_OK) continue;
        EXPECT_EQ(Reply(), c.data);
    }
}

TEST_F(CcidTransport, ACardResetByAnotherPartyIsTakenBackResetAndAskedOnceMore) {
    OpenWith(SCARD_PROTOCOL_T1);
    for (LONG second : {LONG{SCARD_S_SUCCESS}, LONG{SCARD_E_NOT_TRANSACTED}}) {
        InSequence order;
        // On a reset seen by the transmit, the transport first reconnects with SCARD_LEAVE_CARD,
        // then with SCARD_RESET_CARD, then sends the command once more, in that order.
        EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _)).WillOnce(Return(SCARD_W_RESET_CARD));
        EXPECT_CALL(m_api, Reconnect(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD), _))
            .WillOnce(Return(SCARD_S_SUCCESS));
        EXPECT_CALL(m_api, Reconnect(kCard, static_cast<DWORD>(SCARD_RESET_CARD), _))
            .WillOnce(Return(SCARD_S_SUCCESS));
        if (second == SCARD_S_SUCCESS)
            EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _)).WillOnce(Answers(Hex("55 90 00")));
        else
            EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _)).WillOnce(Return(second));
        // A second transmit that fails gives QXR_DEVICE_ERROR, and there is no third try.
        EXPECT_EQ(Send(Hex("00 84 00 00 01")), second ? QXR_DEVICE_ERROR : QXR_OK);
    }

    EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _)).WillOnce(Return(SCARD_W_RESET_CARD));
    // If taking the card back fails, the reset reconnect and the resend never happen, so the
    // strict mock checks they are absent.
    EXPECT_CALL(m_api, Reconnect(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD), _))
        .WillOnce(Return(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(Send(Hex("00 84 00 00 01")), QXR_DEVICE_ERROR);
}

TEST_F(CcidTransport, TheAnswerToResetRequestResetsTheCardAndAnswersItsAtr) {
    OpenWith(SCARD_PROTOCOL_T0);
    // The ATR bytes are opaque here. They only have to come back unchanged.
    const Bytes atr = Hex("3B 88 01 51 58 56 4B 45 59 03 01 83");
    {
        InSequence order;
        // The reset's reconnect switches the protocol from T=0 to T=1, and the later transmit must
        // use the new one.
        EXPECT_CALL(m_api, Reconnect(kCard, static_cast<DWORD>(SCARD_RESET_CARD), _))
            .WillOnce(DoAll(SetArgPointee<2>(DWORD{SCARD_PROTOCOL_T1}), Return(SCARD_S_SUCCESS)));
        EXPECT_CALL(m_api, GetAtr(kCard, _, _))
            .WillOnce([&atr](SCARDHANDLE, std::uint8_t* out, DWORD* length) {
                std::copy(atr.begin(), atr.end(), out);
                *length = static_cast<DWORD>(atr.size());
                return LONG{SCARD_S_SUCCESS};
            });
        // Whatever the key answers to the request itself does not count.
        EXPECT_CALL(m_api, Transmit(kCard, static_cast<DWORD>(SCARD_PROTOCOL_T1), _, 5, _, _))
            .WillOnce(Return(SCARD_E_NOT_TRANSACTED));
    }
    // The all-zero command is served from the reset and GetAtr. The reply is the ATR even though
    // the transmit failed.
    EXPECT_EQ(Send(Hex("00 00 00 00 00"), 32), QXR_OK);
    EXPECT_EQ(Reply(), atr);

    // A failed reset returns QXR_DEVICE_ERROR with no GetAtr or transmit.
    EXPECT_CALL(m_api, Reconnect(kCard, _, _)).WillOnce(Return(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(Send(Hex("00 00 00 00 00"), 32), QXR_DEVICE_ERROR);
}

// The device lock holds the reader's transaction, which keeps out the processes of every
// user, once however deep it is taken; a transaction the service refuses leaves the lock held.
TEST_F(CcidTransport, TheOutermostDeviceLockHoldsTheReadersTransaction) {
    ExpectContexts({kFirstContext});
    EXPECT_CALL(m_api, Connect(kFirstContext, testing::StrEq(kReader), _, _))
        .WillOnce(ConnectsWith(SCARD_PROTOCOL_T1));
    // Opening asks the card for its COS version and build date, each in a transaction.
    EXPECT_CALL(m_api, Transmit(kCard, _, _, _, _, _))
        .WillRepeatedly(Answers(Hex("03 01 20 21 07 01 90 00")));
    EXPECT_CALL(m_api, BeginTransaction(kCard)).WillRepeatedly(Return(SCARD_S_SUCCESS));
    EXPECT_CALL(m_api, EndTransaction(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD)))
        .WillRepeatedly(Return(SCARD_S_SUCCESS));
    IDevice* device = nullptr;
    ASSERT_EQ(CDevice::OpenAndInit(std::make_unique<CTestDevCCID>(m_context), kReader, 0, &device),
              QXR_OK);
    // The custom deleter releases the device even when an ASSERT returns early.
    const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
        device, [](IDevice* opened) { opened->Release(); });
    testing::Mock::VerifyAndClearExpectations(&m_api);

    {
        InSequence order;
        EXPECT_CALL(m_api, BeginTransaction(kCard)).WillOnce(Return(SCARD_S_SUCCESS));
        EXPECT_CALL(m_api, EndTransaction(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD)))
            .WillOnce(Return(SCARD_S_SUCCESS));
        // Two nested Locks make one BeginTransaction, and the two Unlocks make one EndTransaction,
        // at the outermost. The third Lock's refused transaction still returns QXR_OK, and its
        // Unlock makes no EndTransaction. The Disconnect is met when the device is released.
        EXPECT_CALL(m_api, BeginTransaction(kCard)).WillOnce(Return(SCARD_W_RESET_CARD));
        EXPECT_CALL(m_api, Disconnect(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD)));
    }
    ASSERT_EQ(device->Lock(INFINITE_WAIT), QXR_OK);
    ASSERT_EQ(device->Lock(INFINITE_WAIT), QXR_OK);
    EXPECT_EQ(device->Unlock(), QXR_OK);
    EXPECT_EQ(device->Unlock(), QXR_OK);
    ASSERT_EQ(device->Lock(INFINITE_WAIT), QXR_OK);
    EXPECT_EQ(device->Unlock(), QXR_OK);
    // The device mutex, named after the reader, and the PIN cache are removed, so later tests do
    // not inherit them.
    CNamedMutex::Remove(DeviceMutexName(kReader));
    CNamedSharedMemory::Remove(kPINCacheName);
}

TEST_F(CcidTransport, AClosedDeviceSendsNothing) {
    // Before any open and after a close, a send returns QXR_INVALID_HANDLE and makes no PC/SC
    // call.
    EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_INVALID_HANDLE);
    OpenWith(SCARD_PROTOCOL_T1);
    m_device.__Close();
    EXPECT_EQ(Send(Hex("00 84 00 00 08")), QXR_INVALID_HANDLE);
    // OpenWith allowed a single Disconnect, so a second close that disconnected again would fail
    // under the strict mock.
    m_device.__Close();  // once only
}

// The reader probe on a scripted service.
class CcidProbe : public CcidTransport {
protected:
    QXR Probe(std::vector<std::string>* found) {
        char names[4][kMaxDevicePath];
        // Names are filled with 'x' and count with 99, so entries the probe leaves unwritten show
        // up. Every slot from count to 4 must start with NUL.
        std::memset(names, 'x', sizeof names);
        std::uint32_t count = 99;
        const QXR status = EnumCCIDReaders(m_context, names, 4, &count, false);
        // At most 4 names are taken, however large the count.
        found->assign(names, names + std::min<std::uint32_t>(count, 4));
        for (std::uint32_t i = count; i < 4; ++i) EXPECT_EQ(names[i][0], '\0');
        return status;
    }

    static auto Lists(std::vector<std::string> readers) {
        // Argument 1 receives the reader list, as a successful listing fills it.
        return DoAll(SetArgPointee<1>(readers), Return(SCARD_S_SUCCESS));
    }
};

TEST_F(CcidProbe, ListsTheMatchingReadersThatHoldACard) {
    ExpectContexts({kFirstContext});
    // The second name is never connected, which the strict mock checks. The third is tried, but it
    // has no card and is dropped. The two that connect are each disconnected with SCARD_LEAVE_CARD
    // and returned in listing order.
    EXPECT_CALL(m_api, ListReaders(kFirstContext, _))
        .WillOnce(Lists({"TAVRIMON SMARTCARD READER 00 00", "Other Reader 00 00",
                         "Tavrimon SmartCard Reader 00 01", "TAVRIMON QXK310 SMARTCARD READER 7"}));
    EXPECT_CALL(m_api,
                Connect(kFirstContext, testing::StrEq("TAVRIMON SMARTCARD READER 00 00"), _, _))
        .WillOnce(ConnectsWith(SCARD_PROTOCOL_T1));
    EXPECT_CALL(m_api,
                Connect(kFirstContext, testing::StrEq("Tavrimon SmartCard Reader 00 01"), _, _))
        .WillOnce(Return(SCARD_E_NO_SMARTCARD));
    EXPECT_CALL(m_api,
                Connect(kFirstContext, testing::StrEq("TAVRIMON QXK310 SMARTCARD READER 7"), _, _))
        .WillOnce(ConnectsWith(SCARD_PROTOCOL_T0));
    EXPECT_CALL(m_api, Disconnect(kCard, static_cast<DWORD>(SCARD_LEAVE_CARD))).Times(2);
    std::vector<std::string> found;
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_EQ(found, (std::vector<std::string>{"TAVRIMON SMARTCARD READER 00 00",
                                               "TAVRIMON QXK310 SMARTCARD READER 7"}));
}

TEST_F(CcidProbe, AListingThatFailsIsTriedThreeTimesOnTheSameContext) {
    ExpectContexts({kFirstContext});
    // A failed listing is retried on the same context, with no new EstablishContext.
    EXPECT_CALL(m_api, ListReaders(kFirstContext, _))
        .WillOnce(Return(SCARD_F_COMM_ERROR))
        .WillOnce(Lists({kReader}));
    EXPECT_CALL(m_api, Connect(_, _, _, _)).WillOnce(ConnectsWith(SCARD_PROTOCOL_T1));
    EXPECT_CALL(m_api, Disconnect(kCard, _));
    std::vector<std::string> found;
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_EQ(found, std::vector<std::string>{kReader});

    // The second probe keeps the first context. Three failed listings give QXR_FAILED with no
    // names.
    EXPECT_CALL(m_api, ListReaders(kFirstContext, _))
        .Times(3)
        .WillRepeatedly(Return(SCARD_F_COMM_ERROR));
    EXPECT_EQ(Probe(&found), QXR_FAILED);
    EXPECT_TRUE(found.empty());
}

TEST_F(CcidProbe, AServiceThatRestartedIsListedOnANewContext) {
    ExpectContexts({kFirstContext, kSecondContext});
    // No service releases the context, and the listing is retried on a new one.
    EXPECT_CALL(m_api, ListReaders(kFirstContext, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
    EXPECT_CALL(m_api, ReleaseContext(kFirstContext));
    EXPECT_CALL(m_api, ListReaders(kSecondContext, _)).WillOnce(Lists({kReader}));
    EXPECT_CALL(m_api, Connect(kSecondContext, _, _, _)).WillOnce(ConnectsWith(SCARD_PROTOCOL_T1));
    EXPECT_CALL(m_api, Disconnect(kCard, _));
    std::vector<std::string> found;
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_EQ(found, std::vector<std::string>{kReader});
}

TEST_F(CcidProbe, NoServiceOrNoReaderListsNothing) {
    const LONG gone[] = {static_cast<LONG>(SCARD_E_NO_SERVICE),
                         static_cast<LONG>(SCARD_E_SERVICE_STOPPED)};
    for (LONG status : gone) {
        // Two listings in a row report the service gone, on the first and on the remade context.
        // The probe still returns QXR_OK with no readers. Clearing the expectations gives the next
        // status a fresh script.
        ExpectContexts({kFirstContext, kSecondContext});
        EXPECT_CALL(m_api, ListReaders(kFirstContext, _)).WillOnce(Return(status));
        EXPECT_CALL(m_api, ReleaseContext(kFirstContext));
        EXPECT_CALL(m_api, ListReaders(kSecondContext, _)).WillOnce(Return(status));
        EXPECT_CALL(m_api, ReleaseContext(kSecondContext));
        std::vector<std::string> found;
        EXPECT_EQ(Probe(&found), QXR_OK);
        EXPECT_TRUE(found.empty());
        testing::Mock::VerifyAndClearExpectations(&m_api);
    }

    // The service went for good: no new context either.
    {
        InSequence order;
        EXPECT_CALL(m_api, EstablishContext(_, _))
            .WillOnce(DoAll(SetArgPointee<1>(kFirstContext), Return(SCARD_S_SUCCESS)));
        EXPECT_CALL(m_api, ListReaders(kFirstContext, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
        EXPECT_CALL(m_api, ReleaseContext(kFirstContext));
        // If no new context can be had, the probe returns QXR_OK and lists nothing.
        EXPECT_CALL(m_api, EstablishContext(_, _)).WillOnce(Return(SCARD_E_NO_SERVICE));
    }
    std::vector<std::string> found;
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_TRUE(found.empty());

    // With no context left, the next probe establishes one first. No readers available is an empty
    // listing, with no context release.
    EXPECT_CALL(m_api, EstablishContext(_, _))
        .WillOnce(DoAll(SetArgPointee<1>(kSecondContext), Return(SCARD_S_SUCCESS)));
    EXPECT_CALL(m_api, ListReaders(kSecondContext, _))
        .WillOnce(Return(SCARD_E_NO_READERS_AVAILABLE));
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_TRUE(found.empty());
}

TEST_F(CcidProbe, AContextThatBecameInvalidIsMadeAgainForTheNextListing) {
    ExpectContexts({kFirstContext, kSecondContext});
    // An invalid context handle is released and remade before the listing is retried. A list
    // holding only a non-matching reader connects to nothing and yields no names.
    EXPECT_CALL(m_api, ListReaders(kFirstContext, _)).WillOnce(Return(SCARD_E_INVALID_HANDLE));
    EXPECT_CALL(m_api, ReleaseContext(kFirstContext));
    EXPECT_CALL(m_api, ListReaders(kSecondContext, _)).WillOnce(Lists({"Other Reader 00 00"}));
    std::vector<std::string> found;
    EXPECT_EQ(Probe(&found), QXR_OK);
    EXPECT_TRUE(found.empty());
}

}  // namespace
