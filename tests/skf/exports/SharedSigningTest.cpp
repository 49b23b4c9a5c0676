// Two processes signing on one key at the same time in the application the PKCS#11 side
// shares: this one with SM2 through the SKF library, the other with RSA through the PKCS#11
// module. Each keeps its login, and OpenSSL checks every signature.
#include <gtest/gtest.h>

#include <string>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/ChildProcess.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr int kRounds = 100;

// The RSA-1024 signatures of the PKCS#11 process, with a pair it generates on the key: 0 when
// all verify, else the step that failed.
int SignWithRSAThroughPKCS11(SignalPipe& ready, SignalPipe& go) {
    LoadedModule module(QXK_P11_MODULE);
    CK_FUNCTION_LIST* p11 = module.Loaded() ? module.Functions() : nullptr;
    if (!p11 || p11->C_Initialize(nullptr) != CKR_OK) return 10;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    std::string pin = "USER-6789";
    if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK ||
        p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) !=
            CKR_OK)
        return 11;

    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    if (p11->C_GenerateKeyPair(session, &generation, publicTemplate, std::size(publicTemplate),
                               privateTemplate, std::size(privateTemplate), &publicKey,
                               &privateKey) != CKR_OK)
        return 12;
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    if (p11->C_GetAttributeValue(session, publicKey, read, 2) != CKR_OK) return 13;
    Bytes modulus(read[0].ulValueLen), publicExponent(read[1].ulValueLen);
    read[0].pValue = modulus.data();
    read[1].pValue = publicExponent.data();
    if (p11->C_GetAttributeValue(session, publicKey, read, 2) != CKR_OK) return 14;
    const asym::PKey verifier = asym::RsaPublicKey(modulus, publicExponent);

    ready.Signal();
    if (!go.WaitForSignal()) return 15;
    int verified = 0;
    for (int round = 0; round < kRounds; ++round) {
        Bytes message = RandomBytes(50);
        Bytes signature(128);
        CK_ULONG length = signature.size();
        CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (p11->C_SignInit(session, &signing, privateKey) == CKR_OK &&
            p11->C_Sign(session, message.data(), message.size(), signature.data(), &length) ==
                CKR_OK &&
            length == signature.size() &&
            asym::RsaVerifies(verifier.get(), EVP_sha256(), Sha256(message), signature))
            ++verified;
    }
    p11->C_Finalize(nullptr);
    return verified == kRounds ? 0 : 16;
}

using SharedSigningTest = OpenedSKFApplication;

TEST_F(SharedSigningTest, SM2ThroughSKFAndRSAThroughPKCS11SignSideBySide) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    SignalPipe ready, go;
    ChildProcess other([&] { return SignWithRSAThroughPKCS11(ready, go); });
    ASSERT_TRUE(ready.WaitForSignal()) << "the PKCS#11 process ended with " << other.Kill();

    m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
    ASSERT_TRUE(m_pLibrary->Loaded());
    ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "SM2");
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob), SAR_OK);
    const Bytes point = Sm2PointOf(blob);
    const asym::PKey verifier = asym::Sm2PublicKey(point);

    go.Signal();
    int verified = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Bytes message = RandomBytes(50);
        Bytes digest = asym::Sm2MessageHash(point, message);
        ECCSIGNATUREBLOB signature{};
        if (SKF_EXPORT(SKF_ECCSignData)(hContainer, digest.data(), 32, &signature) == SAR_OK &&
            asym::Sm2MessageVerifies(verifier.get(), message, RawSignatureOf(signature)))
            ++verified;
    }
    EXPECT_EQ(verified, kRounds);
    EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
