// The provider parameters of containers: the fixed values and the two algorithm tables,
// byte for byte, the enumerations' positions, the container names, and the user PIN given
// as a parameter against the virtual key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "token/ContainerKeysFixture.h"
#include "token/MockToken.h"
#include "token/container/ContainerNoDevice.h"
#include "token/container/ContainerParams.h"

namespace {

using testing::_;
using testing::ElementsAre;
using testing::Return;

// Little-endian rows written field by field, apart from the structures of the code.
class RowWriter {
public:
    // Appends four bytes, least significant first: 0x2400 becomes 00 24 00 00.
    RowWriter& Number(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            m_bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }
    // The length with the terminator, then the text in a zero-filled field.
    RowWriter& Name(const std::string& text, std::size_t field) {
        // For "DES" in a 20-byte field: 04 00 00 00, then D E S and 17 zero bytes.
        Number(static_cast<std::uint32_t>(text.size() + 1));
        return Text(text, field);
    }
    RowWriter& Text(const std::string& text, std::size_t field) {
        // The terminator comes only from the zero fill, so a text of exactly field bytes gets
        // none.
        Bytes bytes(field, 0);
        std::memcpy(bytes.data(), text.data(), text.size());
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Called once, at the end of a chain, to hand the row over.
    Bytes Take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

// A PP_ENUMALGS row is the id, the bits, the name length and a 20-byte name: 4 + 4 + 4 + 20 = 32
// bytes.
struct AlgRow {
    std::uint32_t algId;
    std::uint32_t bits;
    const char* name;
};

// The enumeration is compared row by row, so this order and the 19 rows must match exactly. RSA
// appears twice, first at 2048 bits and then at 1024.
const AlgRow kAlgRows[] = {
    {0x2400, 2048, "RSA_SIGN"}, {0xA400, 2048, "RSA_KEYX"},   {0x2400, 1024, "RSA_SIGN"},
    {0xA400, 1024, "RSA_KEYX"}, {0x6601, 56, "DES"},          {0x6609, 112, "3DES-112"},
    {0x6603, 168, "3DES"},      {0x660E, 128, "AES 128"},     {0x660F, 192, "AES 192"},
    {0x6610, 256, "AES 256"},   {0x6681, 128, "SM1"},         {0x6684, 128, "SM4"},
    {0x8003, 128, "MD5"},       {0x800F, 256, "SM3"},         {0x8004, 160, "SHA-1"},
    {0x800C, 256, "SHA_256"},   {0x8008, 288, "SSL3 SHAMD5"}, {0xBE00, 256, "SM2E"},
    {0x3E00, 256, "SM2S"},
};

// A PP_ENUMALGS_EX row has four numbers and a zero word, then a name of 4 + 20 bytes and a long
// name of 4 + 40 bytes: 20 + 24 + 44 = 88.
struct AlgRowEx {
    std::uint32_t algId;
    std::uint32_t defaultBits, minBits, maxBits;
    const char* name;
    const char* longName;
};

// Here each RSA algorithm appears once with its 1024 to 2048 range, giving 17 rows. The short
// SHA-256 name differs from the one in kAlgRows, so each table is checked against its own text.
const AlgRowEx kAlgRowsEx[] = {
    {0xA400, 1024, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"},
    {0x2400, 1024, 1024, 2048, "RSA_SIGN", "RSA Signature"},
    {0x6601, 56, 56, 56, "DES", "voZudu Security Standard (DES)"},
    {0x6609, 112, 112, 112, "3DES-112", "voZudu Security Standard (3DES-112)"},
    {0x6603, 168, 168, 168, "3DES", "voZudu Security Standard (3DES)"},
    {0x660E, 128, 128, 128, "AES 128", "Advanced Encryption Standard 128-bit"},
    {0x660F, 192, 192, 192, "AES 192", "Advanced Encryption Standard 192-bit"},
    {0x6610, 256, 256, 256, "AES 256", "Advanced Encryption Standard 256-bit"},
    {0x6681, 128, 128, 128, "SM1", "voZudu Security Standard (SM1)"},
    {0x6684, 128, 128, 128, "SM4", "voZudu Security Standard (SM4)"},
    {0x8003, 128, 128, 128, "MD5", "Secure Hash Algorithm (MD5)"},
    {0x800F, 256, 256, 256, "SM3", "Secure Hash Algorithm (SM3)"},
    {0x8004, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {0x8008, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {0xBE00, 256, 256, 256, "SM2E", "SM2 Encryption"},
    {0x3E00, 256, 256, 256, "SM2S", "SM2 Signature"},
};

std::vector<Bytes> ExpectedRows() {
    std::vector<Bytes> rows;
    for (const AlgRow& row : kAlgRows)
        rows.push_back(RowWriter().Number(row.algId).Number(row.bits).Name(row.name, 20).Take());
    return rows;
}

std::vector<Bytes> ExpectedRowsEx() {
    std::vector<Bytes> rows;
    for (const AlgRowEx& row : kAlgRowsEx) {
        rows.push_back(RowWriter()
                           .Number(row.algId)
                           .Number(row.defaultBits)
                           .Number(row.minBits)
                           .Number(row.maxBits)
                           .Number(0)
                           .Name(row.name, 20)
                           .Name(row.longName, 40)
                           .Take());
    }
    return rows;
}

// For example, 9 becomes 09 00 00 00.
Bytes LittleEndian(std::uint32_t value) { return RowWriter().Number(value).Take(); }

// Text parameters come out with their terminator counted in the length.
Bytes Text(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// The value of a parameter through a buffer of the size asked for first.
QXR GetValue(IContainer* container, std::uint32_t param, Bytes* value, std::uint32_t flags = 0) {
    // The first call passes no buffer and asks for the size. The 0xEE fill shows bytes that the
    // second call leaves unwritten. The result is cut to the length that the second call reports,
    // and either call's failure is returned unchanged.
    std::uint32_t length = 0;
    QXR status = container->GetProvParam(param, nullptr, &length, flags);
    if (status != QXR_OK) return status;
    value->assign(length, 0xEE);
    status = container->GetProvParam(param, value->data(), &length, flags);
    value->resize(length);
    return status;
}

// A container of a token that a test scripts, bound to no record.
class ContainerOfMockToken : public testing::Test {
protected:
    // Each call builds a new container with its own enumeration state. It is not bound to any
    // record.
    ContainerPtr Container() { return ContainerPtr(new CContainer(&m_token)); }

    // NiceMock allows calls the test does not script, without warnings.
    testing::NiceMock<MockToken> m_token{"5158000000002201"};
};

struct FixedValue {
    std::uint32_t param;
    Bytes value;
};

TEST_F(ContainerOfMockToken, FixedValuesFollowTheBufferRules) {
    // Each value must follow the same buffer rules. With no buffer, the call succeeds and gives
    // the size. A buffer one byte short gets QXR_WIN_MORE_DATA and the needed size, and nothing is
    // written. A larger buffer succeeds, and the length is set to the actual size.
    const FixedValue values[] = {
        {PP_IMPTYPE, LittleEndian(9)},
        {PP_NAME, Text("Tavrimon QXK40652 CSP V1.0")},
        {PP_VERSION, LittleEndian(0x200)},
        {PP_PROVTYPE, LittleEndian(1)},
        {PP_KEYSTORAGE, LittleEndian(0)},
        {PP_KEYSET_TYPE, LittleEndian(0)},
        {PP_SIG_KEYSIZE_INC, LittleEndian(1024)},
        {PP_KEYX_KEYSIZE_INC, LittleEndian(1024)},
        {PP_KEYSPEC, LittleEndian(3)},
        {PP_QX_CLIENT_HWND, Bytes(8, 0)},
    };
    ContainerPtr container = Container();
    for (const FixedValue& expected : values) {
        SCOPED_TRACE(expected.param);
        const auto size = static_cast<std::uint32_t>(expected.value.size());
        std::uint32_t length = 0;
        EXPECT_EQ(container->GetProvParam(expected.param, nullptr, &length, 0), QXR_OK);
        EXPECT_EQ(length, size);
        Bytes out(size + 4, 0xEE);
        // For a four-byte number, the short buffer is 3 bytes.
        length = size - 1;
        EXPECT_EQ(container->GetProvParam(expected.param, out.data(), &length, 0),
                  QXR_WIN_MORE_DATA);
        EXPECT_EQ(length, size);
        EXPECT_EQ(out, Bytes(size + 4, 0xEE)) << "nothing written into a short buffer";
        length = size + 4;
        ASSERT_EQ(container->GetProvParam(expected.param, out.data(), &length, 0), QXR_OK);
        EXPECT_EQ(length, size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), expected.value);
    }
    // Without a length pointer there is nowhere to report a size, so the call is a parameter
    // error.
    EXPECT_EQ(container->GetProvParam(PP_NAME, nullptr, nullptr, 0), QXR_INVALID_PARAM);
}

TEST_F(ContainerOfMockToken, RefusedParametersAnswerWindowsValues) {
    ContainerPtr container = Container();
    // Each unknown parameter is refused with NTE_BAD_TYPE and the length is cleared.
    for (std::uint32_t param : {0u, 7u, 18u, 32u, 37u, 40u, 0xFF000002u}) {
        std::uint32_t length = 99;
        EXPECT_EQ(container->GetProvParam(param, nullptr, &length, 0), NTE_BAD_TYPE) << param;
        EXPECT_EQ(length, 0u);
    }
    std::uint32_t length = 99;
    // A size query for PP_USE_HARDWARE_RNG succeeds, but reading it with a buffer or with
    // CRYPT_FIRST is refused.
    EXPECT_EQ(container->GetProvParam(PP_USE_HARDWARE_RNG, nullptr, &length, 0), QXR_OK);
    std::uint8_t out[4];
    EXPECT_EQ(container->GetProvParam(PP_USE_HARDWARE_RNG, out, &length, 0),
              QXR_WIN_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    length = 99;
    EXPECT_EQ(container->GetProvParam(PP_USE_HARDWARE_RNG, nullptr, &length, CRYPT_FIRST),
              QXR_WIN_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);

    const std::uint8_t data[8] = {};
    EXPECT_EQ(container->SetProvParam(PP_USE_HARDWARE_RNG, data, 0), QXR_WIN_INVALID_PARAMETER);
    // PP_NAME can be read but not set, so setting it is answered as an unknown type.
    EXPECT_EQ(container->SetProvParam(PP_NAME, data, 0), NTE_BAD_TYPE);
    EXPECT_EQ(container->SetProvParam(PP_CLIENT_HWND, nullptr, 0), QXR_WIN_INVALID_PARAMETER);
    m_token.SetRemoved();
    // Once the token is removed, setting the window with valid data fails with QXR_DEVICE_REMOVED.
    EXPECT_EQ(container->SetProvParam(PP_CLIENT_HWND, data, 0), QXR_DEVICE_REMOVED);
}

TEST_F(ContainerOfMockToken, AlgorithmTablesAreByteExact) {
    struct Table {
        std::uint32_t param;
        std::vector<Bytes> rows;
    };
    for (const Table& table :
         {Table{PP_ENUMALGS, ExpectedRows()}, Table{PP_ENUMALGS_EX, ExpectedRowsEx()}}) {
        SCOPED_TRACE(table.param);
        // A fresh container is used for each table so the enumeration starts from nothing.
        ContainerPtr container = Container();
        const auto rowSize = static_cast<std::uint32_t>(table.rows[0].size());
        std::vector<Bytes> rows;
        std::uint32_t flags = CRYPT_FIRST;
        for (;;) {
            Bytes row(rowSize);
            std::uint32_t length = rowSize;
            const QXR status = container->GetProvParam(table.param, row.data(), &length, flags);
            // Only the first call restarts the enumeration. Every later call asks for the next
            // row.
            flags = 0;
            if (status == QXR_WIN_NO_MORE_ITEMS) {
                // The end of the list is QXR_WIN_NO_MORE_ITEMS with the length cleared.
                EXPECT_EQ(length, 0u);
                break;
            }
            ASSERT_EQ(status, QXR_OK);
            rows.push_back(row);
            // This stops the loop if the enumeration never ends.
            ASSERT_LE(rows.size(), table.rows.size());
        }
        EXPECT_EQ(rows, table.rows);
        std::uint32_t length = rowSize;
        // Once finished, the enumeration stays at its end, even for a size query.
        EXPECT_EQ(container->GetProvParam(table.param, nullptr, &length, 0), QXR_WIN_NO_MORE_ITEMS);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(ExpectedRows().size(), 19u);
    EXPECT_EQ(ExpectedRows()[0].size(), 32u);
    EXPECT_EQ(ExpectedRowsEx()[0].size(), 88u);
}

// Only a row handed out moves an enumeration on, and each object has its own.
TEST_F(ContainerOfMockToken, EnumerationsMoveOnlyWhenARowIsHandedOut) {
    // Neither a buffer that is too short nor a size query moves the enumeration on, so the next
    // real read still gives the second row.
    const std::vector<Bytes> rows = ExpectedRows();
    ContainerPtr first = Container();
    ContainerPtr second = Container();
    Bytes row(32);
    std::uint32_t length = 32;
    ASSERT_EQ(first->GetProvParam(PP_ENUMALGS, row.data(), &length, CRYPT_FIRST), QXR_OK);
    EXPECT_EQ(row, rows[0]);
    length = 31;
    EXPECT_EQ(first->GetProvParam(PP_ENUMALGS, row.data(), &length, 0), QXR_WIN_MORE_DATA);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(first->GetProvParam(PP_ENUMALGS, nullptr, &length, 0), QXR_OK);
    EXPECT_EQ(length, 32u);
    // The second container's restart does not disturb the first container's position.
    ASSERT_EQ(second->GetProvParam(PP_ENUMALGS, row.data(), &length, CRYPT_FIRST), QXR_OK);
    // The length is still 32 from the previous read, which is too short for an 88-byte extended
    // row.
    ASSERT_EQ(second->GetProvParam(PP_ENUMALGS_EX, row.data(), &length, CRYPT_FIRST),
              QXR_WIN_MORE_DATA);
    ASSERT_EQ(first->GetProvParam(PP_ENUMALGS, row.data(), &length, 0), QXR_OK);
    EXPECT_EQ(row, rows[1]);
    // CRYPT_FIRST starts the first container over again from the first row.
    ASSERT_EQ(first->GetProvParam(PP_ENUMALGS, row.data(), &length, CRYPT_FIRST), QXR_OK);
    EXPECT_EQ(row, rows[0]);
}

TEST_F(ContainerOfMockToken, ClientWindowKeepsEightOpaqueBytes) {
    ContainerPtr container = Container();
    // The pointer passed in starts at the second byte. Only the eight bytes from there on, 02 to
    // 99, are kept.
    const Bytes handle = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0x99};
    // The set still succeeds after the mock's application switch fails.
    EXPECT_CALL(m_token, SwitchToCurrentApp(1, 0, 0)).WillOnce(Return(QXR_SW_FILE_NOT_FOUND));
    ASSERT_EQ(container->SetProvParam(PP_CLIENT_HWND, handle.data() + 1, 0), QXR_OK);
    Bytes value;
    ASSERT_EQ(GetValue(container.get(), PP_QX_CLIENT_HWND, &value), QXR_OK);
    EXPECT_EQ(value, Bytes(handle.begin() + 1, handle.end()));
}

// Names are taken up to their terminator or the end of their field; a 64-character one
// comes out with a terminator all the same.
TEST_F(ContainerOfMockToken, ContainerNamesComeTerminated) {
    const std::string longest(64, 'L');
    // The first CRYPT_FIRST reads the whole list from the token in one call, with room for
    // kContainerCount names. The names after that are served from the list without asking the
    // token again.
    EXPECT_CALL(m_token, EnumContainer(_, _, kContainerMaskProvider))
        .WillOnce([&](char(*names)[kContainerNameSize], std::uint32_t* count, std::uint32_t) {
            EXPECT_EQ(*count, kContainerCount);
            // Filling with 'x' puts junk after the terminators. The longest name gets no
            // terminator at all.
            std::memset(names, 'x', 3 * kContainerNameSize);
            std::memcpy(names[0], "first", 6);
            std::memcpy(names[1], longest.data(), kContainerNameSize);
            std::memcpy(names[2], "third", 6);
            *count = 3;
            return QXR_OK;
        })
        .WillOnce(Return(QXR_SW_FILE_NOT_FOUND));
    ContainerPtr container = Container();
    std::vector<Bytes> names;
    std::uint32_t flags = CRYPT_FIRST;
    for (;;) {
        std::uint32_t length = 0;
        QXR status = container->GetProvParam(PP_ENUMCONTAINERS, nullptr, &length, flags);
        flags = 0;
        if (status == QXR_WIN_NO_MORE_ITEMS) {
            EXPECT_EQ(length, 0u);
            break;
        }
        ASSERT_EQ(status, QXR_OK);
        // A size query always asks for 65 bytes, the full field plus a terminator. The read that
        // follows reports only the name and its terminator, so "first" comes out as 6 bytes.
        EXPECT_EQ(length, 65u);
        Bytes name(length);
        status = container->GetProvParam(PP_ENUMCONTAINERS, name.data(), &length, 0);
        ASSERT_EQ(status, QXR_OK);
        names.emplace_back(name.begin(), name.begin() + length);
        ASSERT_LE(names.size(), 3u);
    }
    EXPECT_THAT(names, ElementsAre(Text("first"), Text(longest), Text("third")));

    // A new CRYPT_FIRST reads the list from the token again. The token's failure is returned, the
    // length is cleared, and the enumeration stays ended.
    std::uint32_t length = 65;
    EXPECT_EQ(container->GetProvParam(PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST),
              QXR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(container->GetProvParam(PP_ENUMCONTAINERS, nullptr, &length, 0),
              QXR_WIN_NO_MORE_ITEMS);

    ContainerInfoRecord record{};
    std::memcpy(record.name, longest.data(), kContainerNameSize);
    record.status = CONTAINER_IN_USE;
    const auto readRecord = [&](ContainerInfoRecord* out, std::uint32_t, std::uint32_t) {
        *out = record;
        return QXR_OK;
    };
    // The container is bound to no record, so it reads one with kNoContainerIndex. GetValue calls
    // twice, which uses two reads; the third read fails.
    EXPECT_CALL(m_token, ReadContainerInfoFile(_, kNoContainerIndex, 1))
        .WillOnce(readRecord)
        .WillOnce(readRecord)
        .WillOnce(Return(QXR_INVALID_PARAM));
    Bytes name;
    ASSERT_EQ(GetValue(container.get(), PP_UNIQUE_CONTAINER, &name), QXR_OK);
    EXPECT_EQ(name, Text(longest));
    length = 65;
    // The token's failure passes through PP_CONTAINER unchanged, and the length is cleared.
    EXPECT_EQ(container->GetProvParam(PP_CONTAINER, nullptr, &length, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
}

TEST(ContainerWithoutToken, AnswersTheProviderButNoContainer) {
    // Without a token, the provider still answers its own parameters. The enumeration is empty
    // from the start, and asking for the container's name reports removal.
    ContainerPtr container(new CContainerNoDevice(nullptr));
    Bytes value;
    EXPECT_EQ(GetValue(container.get(), PP_NAME, &value), QXR_OK);
    std::uint32_t length = 65;
    EXPECT_EQ(container->GetProvParam(PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST),
              QXR_WIN_NO_MORE_ITEMS);
    EXPECT_EQ(length, 0u);
    length = 65;
    EXPECT_EQ(container->GetProvParam(PP_CONTAINER, nullptr, &length, 0), QXR_DEVICE_REMOVED);
    EXPECT_EQ(length, 0u);
    const std::uint8_t data[8] = {};
    EXPECT_EQ(container->SetProvParam(PP_CLIENT_HWND, data, 0), QXR_DEVICE_REMOVED);
}

// The user PIN handed over as a parameter and the names of containers, on the card.
class ContainerParamsOnCard : public ContainerKeysFixture {
protected:
    // The verification command is recognised by its first two bytes.
    static constexpr std::uint8_t kVerify[] = {0x80, 0x18};  // the newest COS's verification

    // The card's answer to the last PIN verification since the exchanges were forgotten.
    std::uint16_t VerificationStatus() const {
        // This is 0 when no verification was sent.
        std::uint16_t status = 0;
        for (const CardExchange& exchange : m_pTransport->Exchanges())
            if (std::equal(kVerify, kVerify + 2, exchange.command.begin())) status = exchange.sw;
        return status;
    }
};

TEST_F(ContainerParamsOnCard, APinIsVerifiedInTheTokensApplication) {
    ContainerPtr container = NewContainer("pins", 0);
    // Clearing the secure state makes the first verification reach the card.
    ASSERT_EQ(m_pToken->GetIDevice()->ClearSecureState(), QXR_OK);
    const auto* right = reinterpret_cast<const std::uint8_t*>(kUserPin);
    const auto* wrong = reinterpret_cast<const std::uint8_t*>("WRONG-PIN");

    EXPECT_EQ(container->SetProvParam(PP_SIGNATURE_PIN, right, 0), QXR_OK);
    EXPECT_EQ(m_pToken->GetIDevice()->IsPINCached(), 1);
    EXPECT_EQ(container->SetProvParam(PP_KEYEXCHANGE_PIN, wrong, 0), QXR_PIN_INCORRECT);
    // The wrong PIN costs exactly one try.
    EXPECT_EQ(UserTriesLeft(), kUserTries - 1);
    // The token records exactly these two calls, in this order, across the two settings.
    EXPECT_THAT(m_pToken->m_calls, ElementsAre("set 1", "clear 0"));

    // The last try answers 63C0, a PIN without tries 6983: both are a locked PIN.
    for (std::uint32_t left = kUserTries - 1; left > 1; --left)
        EXPECT_EQ(container->SetProvParam(PP_KEYEXCHANGE_PIN, wrong, 0), QXR_PIN_INCORRECT);
    // Exchanges are forgotten so that VerificationStatus sees only the next verification.
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(container->SetProvParam(PP_KEYEXCHANGE_PIN, wrong, 0), QXR_PIN_LOCKED);
    EXPECT_EQ(VerificationStatus(), 0x63C0);
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(container->SetProvParam(PP_SIGNATURE_PIN, right, 0), QXR_PIN_LOCKED);
    EXPECT_EQ(VerificationStatus(), 0x6983);
    EXPECT_EQ(UserTriesLeft(), 0);
}

TEST_F(ContainerParamsOnCard, AFailedSwitchIsTheAnswerAndNoPinIsSent) {
    ContainerPtr container = NewContainer("pins", 0);
    // A second device selects another application, so the card's current application is no longer
    // the token's.
    CTransportDevice* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->SelectFile(FID_MF), QXR_OK);
    ASSERT_EQ(other->SelectFile(kOtherAppId), QXR_OK);
    other->Release();
    // Selecting the token's application is made to fail. The PIN setting must return that failure
    // without sending the PIN.
    m_pTransport->FailSelectOf(kAppId);
    m_pTransport->ForgetExchanges();
    const auto* wrong = reinterpret_cast<const std::uint8_t*>("WRONG-PIN");
    EXPECT_EQ(container->SetProvParam(PP_KEYEXCHANGE_PIN, wrong, 0), QXR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(VerificationStatus(), 0) << "no PIN verification";
    EXPECT_EQ(UserTriesLeft(), kUserTries);
    // Neither application loses a try.
    EXPECT_EQ(UserTriesLeft(kOtherAppId), kUserTries);
    EXPECT_TRUE(m_pToken->m_calls.empty());
}

// The provider lists the RSA and SM2 containers of the token's application, read again at
// each start, and names its own.
TEST_F(ContainerParamsOnCard, ContainersOfTheKeyAreListedByName) {
    // The containers are at indices 0 and 1. The certificate-authority record written at index 2
    // is not listed.
    ContainerPtr alpha = NewContainer("alpha", 0);
    ContainerPtr beta = NewContainer("beta", 1);
    ContainerInfoRecord authority{};
    std::memcpy(authority.name, "authority", 10);
    authority.status = CONTAINER_CERTIFIED;
    authority.type = CONTAINER_TYPE_CA;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&authority, 2, 1), QXR_OK);

    const auto names = [&](IContainer* container) {
        std::vector<Bytes> listed;
        Bytes name(65);
        std::uint32_t length = 65;
        // The loop ends at the first status other than QXR_OK. Length is reset to 65 before each
        // read.
        for (std::uint32_t flags = CRYPT_FIRST;
             container->GetProvParam(PP_ENUMCONTAINERS, name.data(), &length, flags) == QXR_OK;
             flags = 0, length = 65)
            listed.emplace_back(name.begin(), name.begin() + length);
        return listed;
    };
    EXPECT_THAT(names(beta.get()), ElementsAre(Text("alpha"), Text("beta")));
    // Gamma appears in alpha's next enumeration, so a new CRYPT_FIRST reads the list again.
    ContainerPtr gamma = NewContainer("gamma", 3);
    EXPECT_THAT(names(alpha.get()), ElementsAre(Text("alpha"), Text("beta"), Text("gamma")));

    Bytes name;
    // PP_CONTAINER answers the container's own name.
    ASSERT_EQ(GetValue(beta.get(), PP_CONTAINER, &name), QXR_OK);
    EXPECT_EQ(name, Text("beta"));
    std::uint32_t length = 65;
    // A verification context has no name, so asking for it is refused and the length is cleared.
    EXPECT_EQ(VerificationContext()->GetProvParam(PP_CONTAINER, nullptr, &length, 0),
              QXR_INVALID_PARAM);
    EXPECT_EQ(length, 0u);
}

}  // namespace
