// Container objects: verification contexts, contexts without a token, and the keys and
// hashes a container hands out.
#include <gtest/gtest.h>

#include "token/ContainerFixture.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"

namespace {

using ContainerObject = ContainerFixture;

// With no name, a verification context has no container record, so GetInfo fails. It can still
// create hashes, which are computed here on the three bytes of "abc".
TEST_F(ContainerObject, AVerificationContextHasNoRecordButMakesHashes) {
    IContainer* context = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer(nullptr, CRYPT_VERIFYCONTEXT, &context), QXR_OK);
    ContainerInfoRecord record{};
    EXPECT_NE(context->GetInfo(&record), QXR_OK);
    // The answer depends on the argument: 0 gives 0 and 1 gives 1.
    EXPECT_EQ(context->IsKeysetContext(0), 0u);
    EXPECT_EQ(context->IsKeysetContext(1), 1u);

    IHash* hash = nullptr;
    ASSERT_EQ(context->CreateHash(STD_ALG_SHA256, &hash), QXR_OK);
    ASSERT_EQ(hash->Init(STD_ALG_SHA256), QXR_OK);
    ASSERT_EQ(hash->Update(reinterpret_cast<const std::uint8_t*>("abc"), 3), QXR_OK);
    std::uint8_t digest[32];
    // On input, length gives the buffer size. On output, it holds the digest size.
    std::uint32_t length = sizeof digest;
    ASSERT_EQ(hash->Final(digest, &length), QXR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc") begins BA 78 16 BF
    EXPECT_EQ(digest[3], 0xBF);
    EXPECT_EQ(m_pToken->CloseContainer(context), QXR_OK);
}

// Naming a container makes its record readable, yet IsKeysetContext(0) still answers 0 for the
// verification context.
TEST_F(ContainerObject, AVerificationContextMayNameItsContainer) {
    ASSERT_EQ(Create("named"), 0u);
    IContainer* context = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer("named", CRYPT_VERIFYCONTEXT, &context), QXR_OK);
    ContainerInfoRecord record{};
    EXPECT_EQ(context->GetInfo(&record), QXR_OK);
    EXPECT_EQ(context->IsKeysetContext(0), 0u);
    EXPECT_EQ(m_pToken->CloseContainer(context), QXR_OK);
}

TEST(ContainerWithoutToken, AnswersOnlyWhatNeedsNoDevice) {
    IContainer* context = nullptr;
    // With no token, only a nameless verification context can be opened. It answers what needs no
    // device and returns QXR_DEVICE_REMOVED for every call that would reach the card.
    ASSERT_EQ(IContainer::OpenIContainer(nullptr, nullptr, CRYPT_VERIFYCONTEXT, &context), QXR_OK);
    EXPECT_EQ(context->GetIToken(), nullptr);
    EXPECT_EQ(context->IsRemoved(), 1u);
    EXPECT_EQ(context->IsKeysetContext(0), 0u);
    // Switching applications reports success even though there is no device to switch.
    EXPECT_EQ(context->SwitchToCurrentApp(1), QXR_OK);
    ContainerInfoRecord record{};
    EXPECT_EQ(context->GetInfo(&record), QXR_DEVICE_REMOVED);
    IHash* hash = nullptr;
    EXPECT_EQ(context->CreateHash(STD_ALG_SHA1, &hash), QXR_DEVICE_REMOVED);
    IKey* key = nullptr;
    EXPECT_EQ(context->GetUserKey(KEY_SPEC_EXCHANGE, &key), QXR_DEVICE_REMOVED);
    EXPECT_EQ(context->SM2ZHash(nullptr, nullptr, nullptr, 0), QXR_DEVICE_REMOVED);
    // With no token to close through, the context is released directly.
    context->Release();

    const struct {
        const char* name;
        std::uint32_t flags;
        QXR expected;
    } cases[] = {
        {"named", 0, QXR_INVALID_PARAM},  // the index of a context without token is 255
        {nullptr, 0, QXR_INVALID_PARAM},
        {"named", CRYPT_VERIFYCONTEXT, QXR_INVALID_PARAM},
        {nullptr, CRYPT_NEWKEYSET, QXR_INVALID_PARAM},
    };
    for (const auto& c : cases) {
        context = nullptr;
        EXPECT_EQ(IContainer::OpenIContainer(nullptr, c.name, c.flags, &context), c.expected);
        // A refused open must leave the output pointer null.
        EXPECT_EQ(context, nullptr);
    }
}

// Hashes the container created or duplicated are its handles. A hash created straight from the
// device is not.
TEST_F(ContainerObject, HashesAreValidWhileTheContainerHoldsThem) {
    IContainer* context = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer(nullptr, CRYPT_VERIFYCONTEXT, &context), QXR_OK);
    IHash* hash = nullptr;
    ASSERT_EQ(context->CreateHash(STD_ALG_SHA1, &hash), QXR_OK);
    IHash* copy = nullptr;
    ASSERT_EQ(context->DuplicateHash(hash, &copy), QXR_OK);
    IHash* stranger = nullptr;
    ASSERT_EQ(IHash::CreateIHash(m_pToken->GetIDevice(), STD_ALG_SHA1, &stranger), QXR_OK);

    EXPECT_EQ(context->IsValidHandle(hash, kContainerHandleHash), QXR_OK);
    EXPECT_EQ(context->IsValidHandle(copy, kContainerHandleHash), QXR_OK);
    EXPECT_EQ(context->IsValidHandle(hash, kContainerHandleKey), QXR_INVALID_HANDLE);
    EXPECT_EQ(context->IsValidHandle(stranger, kContainerHandleHash), QXR_INVALID_HANDLE);
    // A handle kind of 3 is neither a hash nor a key, so it is a parameter error rather than an
    // invalid handle.
    EXPECT_EQ(context->IsValidHandle(hash, 3), QXR_INVALID_PARAM);

    // Destroying a foreign hash reports success but leaves it usable, and its creator still has to
    // release it.
    EXPECT_EQ(context->DestroyHash(stranger), QXR_OK);  // not its own: left alone
    EXPECT_EQ(stranger->Init(STD_ALG_SHA1), QXR_OK);
    stranger->Release();
    EXPECT_EQ(context->DestroyHash(hash), QXR_OK);
    EXPECT_EQ(context->IsValidHandle(hash, kContainerHandleHash), QXR_INVALID_HANDLE);
    // The copy goes with the container.
    EXPECT_EQ(m_pToken->CloseContainer(context), QXR_OK);
}

// DuplicateKey gives the container copies it owns. The key created outside any container is never
// one of its handles.
TEST_F(ContainerObject, KeyCopiesJoinTheContainer) {
    IContainer* context = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer(nullptr, CRYPT_VERIFYCONTEXT, &context), QXR_OK);
    IKey* external = nullptr;
    ASSERT_EQ(IKey::CreateIKey(m_pToken, STD_ALG_RSA_1024, kNoContainer, kNoKeyPair,
                               KEY_SPEC_NO_FILES, &external),
              QXR_OK);
    IKey* copy = nullptr;
    IKey* kept = nullptr;
    ASSERT_EQ(context->DuplicateKey(external, &copy), QXR_OK);
    ASSERT_EQ(context->DuplicateKey(external, &kept), QXR_OK);
    EXPECT_EQ(copy->GetAlgId(), STD_ALG_RSA_1024);
    EXPECT_EQ(context->IsValidHandle(copy, kContainerHandleKey), QXR_OK);
    EXPECT_EQ(context->IsValidHandle(external, kContainerHandleKey), QXR_INVALID_HANDLE);

    // As with hashes, destroying a foreign key is answered with success and leaves the key in
    // place.
    EXPECT_EQ(context->DestroyKey(external), QXR_OK);  // not its own: left alone
    EXPECT_EQ(external->GetAlgId(), STD_ALG_RSA_1024);
    external->Release();
    EXPECT_EQ(context->DestroyKey(copy), QXR_OK);
    EXPECT_EQ(context->IsValidHandle(copy, kContainerHandleKey), QXR_INVALID_HANDLE);
    // Destroying one copy does not affect the other copy made from the same key.
    EXPECT_EQ(context->IsValidHandle(kept, kContainerHandleKey), QXR_OK);
    // The kept copy goes with the container.
    EXPECT_EQ(m_pToken->CloseContainer(context), QXR_OK);
}

TEST_F(ContainerObject, AContainerOfARemovedKeyIsStillGivenBack) {
    ASSERT_EQ(Create("held"), 0u);
    IContainer* container = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer("held", 0, &container), QXR_OK);
    // After the token is marked removed, an open container reports removal, and enumerating or
    // opening through the token fails.
    m_pToken->SetRemoved();
    EXPECT_EQ(container->IsRemoved(), 1u);
    std::uint32_t count = 0;
    EXPECT_EQ(m_pToken->EnumContainer(nullptr, &count, 0), QXR_DEVICE_REMOVED);
    IContainer* another = nullptr;
    EXPECT_EQ(m_pToken->OpenContainer("held", 0, &another), QXR_DEVICE_REMOVED);
    // A refused open leaves no container behind.
    EXPECT_EQ(another, nullptr);
    // Released all the same: the sanitizer build sees the token and the container leak
    // otherwise.
    EXPECT_EQ(m_pToken->CloseContainer(container), QXR_DEVICE_REMOVED);
}

}  // namespace
