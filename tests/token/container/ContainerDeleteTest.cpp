// Deleting containers: their files leave the virtual key, and a receiver in another process
// hears of deleted certificates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/BroadcastCapture.h"
#include "token/ContainerFixture.h"
#include "token/MockToken.h"

namespace {

using Lines = std::vector<std::string>;

// Builds one line as the capture process records it: the notify message name, the wParam in
// decimal, then a fixed " 0". For example, Notice(5) gives the message name followed by " 5 0".
// Tests compare whole lists of these lines, so both text and order must match.
std::string Notice(std::uint64_t wParam) {
    return std::string(QXMSGTOOL_NOTIFY_MESSAGE) + " " + std::to_string(wParam) + " 0";
}

// Each test starts from a ContainerFixture token with the user PIN already verified and a
// broadcast capture process running. The capture holds only what that process has heard, so a test
// can check exactly which notices a deletion sent.
class ContainerDelete : public ContainerFixture {
protected:
    void SetUp() override {
        // The base setup must finish without a fatal failure before the PIN or the capture are
        // touched, because both need the fixture's token.
        ASSERT_NO_FATAL_FAILURE(ContainerFixture::SetUp());
        // A container's private-key files are deleted with the user's PIN verified.
        ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        m_pCapture = std::make_unique<BroadcastCaptureProcess>();
        // A capture that is not Ready fails the setup, so no test checks broadcasts without a
        // listener.
        ASSERT_TRUE(m_pCapture->Ready());
    }
    void TearDown() override {
        // The capture is released before the base teardown runs. m_broadcastRoot is destroyed
        // later, with the fixture object, because it is a member.
        m_pCapture.reset();
        ContainerFixture::TearDown();
    }

    // A container whose record says it holds the certificates given.
    std::uint32_t CertifiedContainer(const std::string& name, bool root, bool exchange,
                                     bool signature) {
        const std::uint32_t index = Create(name);
        // An index at or above kContainerCount means Create failed. It is passed back unchanged so
        // the caller's ASSERT_LT stops the test before any record is written.
        if (index >= kContainerCount) return index;
        ContainerInfoRecord record = CardRecord(index);
        // The record is rewritten after creation so that it claims CONTAINER_CERTIFIED together
        // with a 1 or 0 flag for each certificate asked for.
        record.status = CONTAINER_CERTIFIED;
        record.rootCertificate = root ? 1 : 0;
        record.certificate[KEY_PAIR_EXCHANGE] = exchange ? 1 : 0;
        record.certificate[KEY_PAIR_SIGNATURE] = signature ? 1 : 0;
        WriteRecord(index, record);
        // One file is made for each flag that was set, so the card holds exactly the certificates
        // the record claims. The three sizes differ from one another.
        if (root) MakeCertificateFile(RootCertificateFileId(index), 300);
        if (exchange) MakeCertificateFile(CertificateFileId(index, KEY_PAIR_EXCHANGE), 400);
        if (signature) MakeCertificateFile(CertificateFileId(index, KEY_PAIR_SIGNATURE), 500);
        return index;
    }

    // Holds only when every byte of the record is zero and no key file or certificate file of that
    // index remains. A record marked free but still holding its name or flags counts as not
    // deleted.
    bool Deleted(std::uint32_t index) const {
        const ContainerInfoRecord record = CardRecord(index);
        // The record is checked byte by byte over its full sizeof, so every field has to be
        // cleared.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        for (std::size_t i = 0; i < sizeof record; ++i)
            if (bytes[i] != 0) return false;
        return !AnyKeyFileOnCard(index) && !OnCard(RootCertificateFileId(index)) &&
               !OnCard(CertificateFileId(index, KEY_PAIR_EXCHANGE)) &&
               !OnCard(CertificateFileId(index, KEY_PAIR_SIGNATURE));
    }

    // Declared before m_pCapture, so it is constructed first and destroyed after the capture.
    ScopedBroadcastRoot m_broadcastRoot;
    std::unique_ptr<BroadcastCaptureProcess> m_pCapture;
};

TEST_F(ContainerDelete, AContainerWithOnlyARootCertificateAnnouncesItsCertificatesGone) {
    const std::uint32_t index = CertifiedContainer("root only", true, false, false);
    ASSERT_LT(index, kContainerCount);
    ASSERT_TRUE(OnCard(RootCertificateFileId(index)));

    EXPECT_EQ(m_pToken->DeleteContainer("root only"), QXR_OK);
    EXPECT_TRUE(Deleted(index));
    // Even a root certificate alone makes the deletion send two notices, containers-changed first
    // and then objects-changed.
    EXPECT_EQ(m_pCapture->TakeThroughMarker(),
              (Lines{Notice(MSGTOOL_CONTAINERS_CHANGED), Notice(MSGTOOL_OBJECTS_CHANGED)}));
}

TEST_F(ContainerDelete, KeyAndCertificateFilesLeaveTheKey) {
    const std::uint32_t index = CertifiedContainer("certified", true, true, true);
    ASSERT_LT(index, kContainerCount);
    const std::uint32_t other = Create("other");

    EXPECT_EQ(m_pToken->DeleteContainer("certified"), QXR_OK);
    EXPECT_TRUE(Deleted(index));
    // Deleting one container must leave another container's key files and its lookup by name
    // untouched.
    EXPECT_TRUE(KeyFilesOnCard(other));
    EXPECT_EQ(m_pToken->FindContainer("certified"), QXR_CONTAINER_NOT_EXISTS);
    EXPECT_EQ(m_pToken->FindContainer("other"), QXR_OK);
    EXPECT_EQ(m_pCapture->TakeThroughMarker(),
              (Lines{Notice(MSGTOOL_CONTAINERS_CHANGED), Notice(MSGTOOL_OBJECTS_CHANGED)}));
}

TEST_F(ContainerDelete, APlainContainerGoesSilently) {
    const std::uint32_t index = Create("plain");
    ASSERT_LT(index, kContainerCount);
    EXPECT_EQ(m_pToken->DeleteContainer("plain"), QXR_OK);
    EXPECT_TRUE(Deleted(index));
    // A container that holds no certificate sends no notice when deleted. Deleting the same name a
    // second time reports QXR_CONTAINER_NOT_EXISTS rather than QXR_OK.
    EXPECT_EQ(m_pCapture->TakeThroughMarker(), Lines{});
    EXPECT_EQ(m_pToken->DeleteContainer("plain"), QXR_CONTAINER_NOT_EXISTS);
}

TEST_F(ContainerDelete, WithoutBroadcastACertifiedContainerGoesSilently) {
    const std::uint32_t index = CertifiedContainer("quiet", false, true, false);
    ASSERT_LT(index, kContainerCount);
    // A last argument of 0 makes DeleteIContainer stay silent, even for a container whose record
    // claims an exchange certificate. Compare the call with 1 in the fault test.
    EXPECT_EQ(IContainer::DeleteIContainer(m_pToken, "quiet", 0), QXR_OK);
    EXPECT_TRUE(Deleted(index));
    EXPECT_EQ(m_pCapture->TakeThroughMarker(), Lines{});
}

TEST_F(ContainerDelete, DeletingTheUncertifiedLeavesTheCertified) {
    const std::uint32_t first = Create("uncertified 1");
    const std::uint32_t certified = CertifiedContainer("certified", false, false, true);
    const std::uint32_t second = Create("uncertified 2");
    ASSERT_LT(second, kContainerCount);

    // The uncertified containers on either side of the certified one are removed. The certified
    // one keeps its status, its key files and its signature certificate. No notice is sent,
    // because none of the removed records held a certificate.
    EXPECT_EQ(m_pToken->DeleteUncertifiedContainers(), QXR_OK);
    EXPECT_TRUE(Deleted(first));
    EXPECT_TRUE(Deleted(second));
    EXPECT_EQ(CardRecord(certified).status, CONTAINER_CERTIFIED);
    EXPECT_TRUE(KeyFilesOnCard(certified));
    EXPECT_TRUE(OnCard(CertificateFileId(certified, KEY_PAIR_SIGNATURE)));
    EXPECT_EQ(m_pCapture->TakeThroughMarker(), Lines{});
}

// A deletion that cannot start still tells of the certificates the record held, and leaves
// the record and the key files.
TEST(ContainerDeleteFault, AFailureBeforeTheFilesLeavesTheRecordAndStillBroadcasts) {
    // This test uses no fixture: it sets up its own broadcast root and capture, and a mock token
    // that never reaches a card.
    ScopedBroadcastRoot broadcastRoot;
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    // NiceMock lets any call that is not set up return its default without a warning.
    testing::NiceMock<MockToken> token("FAULT");
    // Every record is all zeros except slot 3, which claims a signature certificate.
    ContainerInfoRecord records[kContainerCount] = {};
    std::strcpy(records[3].name, "certified");
    records[3].status = CONTAINER_CERTIFIED;
    records[3].certificate[KEY_PAIR_SIGNATURE] = 1;
    ON_CALL(token, ReadContainerInfoFile)
        .WillByDefault(
            [&records](ContainerInfoRecord* out, std::uint32_t first, std::uint32_t count) {
                // Serves `count` records starting at `first` from the local array, so
                // DeleteIContainer sees slot 3 as certified.
                std::memcpy(out, records + first, count * sizeof *out);
                return QXR_OK;
            });
    // The GetAppID failure is the error that DeleteIContainer is expected to return.
    ON_CALL(token, GetAppID).WillByDefault(testing::Return(QXR_DEVICE_ERROR));
    // The record is never written, so it survives the failed deletion.
    EXPECT_CALL(token, WriteContainerInfoFile).Times(0);

    EXPECT_EQ(IContainer::DeleteIContainer(&token, "certified", 1), QXR_DEVICE_ERROR);
    // The notices are still sent because the record that was read held a certificate. The last
    // argument of 1 asks for them.
    EXPECT_EQ(capture.TakeThroughMarker(),
              (Lines{Notice(MSGTOOL_CONTAINERS_CHANGED), Notice(MSGTOOL_OBJECTS_CHANGED)}));
}

}  // namespace
