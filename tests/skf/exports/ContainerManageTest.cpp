// The container exports through the loaded library on a served key: names and the login
// they need, listing, the eleventh container, certificates checked byte for byte against
// OpenSSL's, the broadcasts they cause, a handle whose container was replaced, the PKCS#11
// side of another process seeing what the SKF side stored, and the caller's own answers
// (a container closed after its application, a container, certificate or application the
// key does not hold, also one another program deleted) kept out of the error log.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/ModuleEnvironment.h"
#include "platform/Certificate.h"
#include "platform/ReleasePtr.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/BroadcastCapture.h"
#include "support/ChildProcess.h"
#include "support/RegisteredCertificates.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

// Each helper passes its answer code straight back, so a test can check refusals as well as
// successes.
class ContainerManageTest : public OpenedSKFApplication {
protected:
    // The exports take non-const strings, so the names are cast; these calls pass them through
    // without changing them.
    ULONG Create(HAPPLICATION hApp, const std::string& name, HCONTAINER* hContainer) {
        return SKF_EXPORT(SKF_CreateContainer)(hApp, const_cast<LPSTR>(name.c_str()), hContainer);
    }
    ULONG OpenContainer(HAPPLICATION hApp, const std::string& name, HCONTAINER* hContainer) {
        return SKF_EXPORT(SKF_OpenContainer)(hApp, const_cast<LPSTR>(name.c_str()), hContainer);
    }
    ULONG Delete(HAPPLICATION hApp, const std::string& name) {
        return SKF_EXPORT(SKF_DeleteContainer)(hApp, const_cast<LPSTR>(name.c_str()));
    }
    ULONG DeleteApp(const char* name) {
        return SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>(name));
    }
    // The data is copied because the export takes a non-const pointer, so the caller's DER is
    // never handed over.
    ULONG Import(HCONTAINER hContainer, BOOL bSign, const std::vector<std::uint8_t>& der) {
        std::vector<BYTE> copy(der);
        return SKF_EXPORT(SKF_ImportCertificate)(hContainer, bSign, copy.data(),
                                                 static_cast<ULONG>(copy.size()));
    }
    // Registers the certificate as the device monitor does once told that the key's
    // certificates changed: in the user's stores, listed in the key's cache file.
    void RegisterAsTheMonitorDoes(const TestCert& cert) {
        // The serial number names the key's cache. strnlen keeps it within the field when no NUL
        // ends it.
        DEVINFO info{};
        ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(m_hDev, &info), SAR_OK);
        const std::string serial(info.SerialNumber,
                                 ::strnlen(info.SerialNumber, sizeof info.SerialNumber));
        ICertificate* made = nullptr;
        ASSERT_EQ(ICertificate::CreateICertificate(CERT_CLASS_USER, cert.der.data(),
                                                   static_cast<std::uint32_t>(cert.der.size()),
                                                   &made),
                  QXR_OK);
        const ReleasePtr<ICertificate> certificate(made);
        // Registration goes under the provider and container names given here, with
        // CERT_SPEC_SIGNATURE. Each step is asserted, so a failure ends the helper early.
        ASSERT_EQ(certificate->Register("Tavrimon QXK40652 CSP V1.0", "\\\\@0\\Certified",
                                        CERT_SPEC_SIGNATURE),
                  QXR_OK);
        ASSERT_EQ(certificate->AddToCache(serial.c_str()), QXR_OK);
    }
    // The pair's certificate as exported, after the length query.
    ULONG Export(HCONTAINER hContainer, BOOL bSign, std::vector<std::uint8_t>* der) {
        ULONG length = 0;
        ULONG result = SKF_EXPORT(SKF_ExportCertificate)(hContainer, bSign, nullptr, &length);
        if (result != SAR_OK) return result;
        der->assign(length, 0);
        result = SKF_EXPORT(SKF_ExportCertificate)(hContainer, bSign, der->data(), &length);
        der->resize(length);
        return result;
    }
};

// "RSA" gives a 2048-bit RSA key. Any other kind, such as "SM2", is passed to OpenSSL as the EC
// group name. The comment can make the certificate as large as a test needs.
TestCert MakeCert(const char* keyKind, const std::string& comment = "") {
    TestKey key(std::string(keyKind) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(keyKind),
                EVP_PKEY_free);
    TestCertRequest request;
    request.subject = {{"CN", std::string("Holder ") + keyKind}};
    request.comment = comment;
    return MakeTestCert(request, nullptr, key);
}

TEST_F(ContainerManageTest, ContainersAreMadeListedAndDeletedByTheirNames) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    HCONTAINER hContainer = nullptr;

    // Creating and deleting need the user logged in through the handle.
    EXPECT_EQ(Create(hApp, "A", &hContainer), SAR_USER_NOT_LOGGED_IN);
    // An administrator login is not enough to create or delete; only the user login lets the calls
    // below through.
    ASSERT_EQ(Login(hApp, ADMIN_TYPE), SAR_OK);
    EXPECT_EQ(Create(hApp, "A", &hContainer), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Delete(hApp, "A"), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(hApp), SAR_OK);

    // 64 characters is the longest name taken; 65 is refused.
    const std::string longest(64, 'L');
    const std::string tooLong(65, 'L');
    struct NameCase {
        std::string name;
        ULONG created;
    };
    // Names are compared case by case, so "case" and "CASE" are two containers. A second "case"
    // exists already, and an empty name is refused.
    const NameCase cases[] = {
        {longest, SAR_OK},         {"case", SAR_OK},
        {"CASE", SAR_OK},          {"case", SAR_FILE_ALREADY_EXIST},
        {"", SAR_INVALIDPARAMERR},
    };
    for (const NameCase& c : cases) {
        hContainer = nullptr;
        EXPECT_EQ(Create(hApp, c.name, &hContainer), c.created) << c.name;
        EXPECT_EQ(hContainer != nullptr, c.created == SAR_OK) << c.name;
    }
    // The list keeps creation order and leaves out the refused names.
    EXPECT_EQ(Containers(hApp), (std::vector<std::string>{longest, "case", "CASE"}));

    // A name too long is refused before anything reaches the card.
    const std::size_t before = CommandCount(0);
    EXPECT_EQ(Create(hApp, tooLong, &hContainer), SAR_INVALIDPARAMERR);
    EXPECT_EQ(OpenContainer(hApp, tooLong, &hContainer), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Delete(hApp, tooLong), SAR_INVALIDPARAMERR);
    // All three calls with the 65-character name leave the command count unchanged.
    EXPECT_EQ(CommandCount(0), before);

    hContainer = nullptr;
    ASSERT_EQ(OpenContainer(hApp, longest, &hContainer), SAR_OK);
    // Starting from 0xFF shows that the call itself wrote the 0.
    ULONG type = 0xFF;
    EXPECT_EQ(SKF_EXPORT(SKF_GetContainerType)(hContainer, &type), SAR_OK);
    EXPECT_EQ(type, 0u) << "no key pair yet";
    HCONTAINER unknown = nullptr;
    // "Case" matches neither "case" nor "CASE", and the handle stays null on failure.
    EXPECT_EQ(OpenContainer(hApp, "Case", &unknown), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(unknown, nullptr);

    EXPECT_EQ(Delete(hApp, longest), SAR_OK);
    EXPECT_EQ(Delete(hApp, longest), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(Containers(hApp), (std::vector<std::string>{"case", "CASE"}));
    // The handle opened before the deletion names nothing now. It can still be closed once; a
    // second close is refused.
    EXPECT_EQ(SKF_EXPORT(SKF_GetContainerType)(hContainer, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseContainer)(hContainer), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseContainer)(hContainer), SAR_INVALIDHANDLEERR);

    // Ten containers at most.
    for (int i = 2; i < 10; ++i) CreateContainer(hApp, "C" + std::to_string(i));
    EXPECT_EQ(Containers(hApp).size(), 10u);
    EXPECT_EQ(Create(hApp, "eleventh", &hContainer), SAR_REACH_MAX_CONTAINER_COUNT);
}

TEST_F(ContainerManageTest, TheListAnswersItsSizeAndRefusesAShortBuffer) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ULONG size = 0;
    EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, nullptr, &size), SAR_OK);
    // The size counts one NUL per name plus a final NUL: empty gives 1, and "one" and "two" give 4
    // + 4 + 1 = 9.
    EXPECT_EQ(size, 1u) << "an empty list is one NUL";
    // A null size pointer is refused, because the call has nowhere to write the size.
    EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, nullptr, nullptr), SAR_INVALIDPARAMERR);

    ASSERT_EQ(Login(hApp), SAR_OK);
    CreateContainer(hApp, "one");
    CreateContainer(hApp, "two");
    EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 9u);
    std::vector<char> list(size, 'x');
    ULONG shortSize = size - 1;
    // One byte short is refused, and the size is not raised to the one needed.
    EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size - 1) << "the size stays as given";
    EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, list.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(list.data(), list.size()), std::string("one\0two\0\0", 9));
}

TEST_F(ContainerManageTest, CertificatesComeBackAsImportedAndLeaveOtherContainersAlone) {
    ScopedBroadcastRoot broadcastRoot;
    // The capture process records each broadcast. TakeThroughMarker returns only those posted
    // since the last call.
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hA = CreateContainer(hApp, "A");
    CreateContainer(hApp, "B");
    CreateContainer(hApp, "C");
    EXPECT_TRUE(capture.TakeThroughMarker().empty()) << "creating posts nothing";

    const TestCert rsa = MakeCert("RSA");
    const TestCert sm2 = MakeCert("SM2");
    std::vector<std::uint8_t> exported;
    // Before any import the pair has no certificate to export.
    EXPECT_EQ(Export(hA, TRUE, &exported), SAR_CERTNOTFOUNTERR);
    ASSERT_EQ(Import(hA, TRUE, rsa.der), SAR_OK);
    ASSERT_EQ(Import(hA, FALSE, sm2.der), SAR_OK);
    // Each of the two imports posts the same two messages, in this order.
    EXPECT_EQ(capture.TakeThroughMarker(),
              (std::vector<std::string>{
                  "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 3 0", "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 1 0",
                  "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 3 0", "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 1 0"}));
    ASSERT_EQ(Export(hA, TRUE, &exported), SAR_OK);
    EXPECT_EQ(exported, rsa.der);
    ASSERT_EQ(Export(hA, FALSE, &exported), SAR_OK);
    EXPECT_EQ(exported, sm2.der);
    // A buffer one byte short is refused, and the length stays as given.
    ULONG length = static_cast<ULONG>(sm2.der.size() - 1);
    EXPECT_EQ(SKF_EXPORT(SKF_ExportCertificate)(hA, FALSE, exported.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sm2.der.size() - 1);

    // The other containers keep their records and their key files.
    EXPECT_EQ(Containers(hApp), (std::vector<std::string>{"A", "B", "C"}));
    // These file ids are expected to still be selectable after A's imports.
    for (std::uint16_t keyFile : {0x2F13, 0x2F14, 0x2F33, 0x2F34, 0x2F15, 0x2F35})
        EXPECT_EQ(SelectFile(keyFile), 0x9000u) << std::hex << keyFile;

    // Another import replaces the pair's certificate.
    const TestCert second = MakeCert("RSA");
    ASSERT_EQ(Import(hA, TRUE, second.der), SAR_OK);
    ASSERT_EQ(Export(hA, TRUE, &exported), SAR_OK);
    EXPECT_EQ(exported, second.der);
    // Replacing a certificate posts too; draining here leaves the deletions below on their own.
    capture.TakeThroughMarker();

    // Deleting a container without a certificate posts nothing; one with certificates tells
    // the programs to register the key's certificates again.
    EXPECT_EQ(Delete(hApp, "B"), SAR_OK);
    EXPECT_TRUE(capture.TakeThroughMarker().empty());
    EXPECT_EQ(Delete(hApp, "A"), SAR_OK);
    EXPECT_EQ(capture.TakeThroughMarker(),
              (std::vector<std::string>{"QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 3 0",
                                        "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 1 0"}));
    // Selecting the two ids answers 0x6A82 once A is gone, which the test takes as its certificate
    // files having gone with it.
    EXPECT_EQ(SelectFile(0x2F51), 0x6A82u) << "the certificate files went with the container";
    EXPECT_EQ(SelectFile(0x2F52), 0x6A82u);
}

// A certificate the monitor registered leaves the user's stores and the key's cache in the
// call that takes it off the key, whether or not a monitor runs to register the key again.
TEST_F(ContainerManageTest, ACertificateThatLeavesTheKeyLeavesTheStoresAndTheCache) {
    // ScopedCertRoot scopes the user's stores and the key's cache to this test.
    ScopedCertRoot certRoot;
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    struct Case {
        const char* name;
        std::function<ULONG(HCONTAINER)> takeOff;
    };
    const TestCert replacement = MakeCert("RSA");
    // The two cases take the certificate off the key in different ways: by deleting its container,
    // or by importing another into the same pair.
    const Case cases[] = {
        {"its container deleted", [&](HCONTAINER) { return Delete(hApp, "Certified"); }},
        {"replaced by another", [&](HCONTAINER hContainer) {
             return Import(hContainer, TRUE, replacement.der);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round makes "Certified" again, imports a fresh certificate and registers it, so the
        // second case starts like the first.
        const HCONTAINER hContainer = CreateContainer(hApp, "Certified");
        const TestCert cert = MakeCert("RSA");
        ASSERT_EQ(Import(hContainer, TRUE, cert.der), SAR_OK);
        ASSERT_NO_FATAL_FAILURE(RegisterAsTheMonitorDoes(cert));
        // The store must hold exactly this certificate before it is taken off, or the checks below
        // would prove nothing.
        ASSERT_EQ(StoreCertificates("MY"), std::vector<std::vector<std::uint8_t>>{cert.der});

        EXPECT_EQ(c.takeOff(hContainer), SAR_OK);
        EXPECT_TRUE(StoreCertificates("MY").empty());
        EXPECT_TRUE(StoreCertificates("TARNEQ").empty());
        EXPECT_TRUE(CachedCertificates().empty());
        // This clears the way for the next round. In the deleting case the container is gone
        // already, so the answer is not checked.
        Delete(hApp, "Certified");
    }
}

// An application deleted takes the certificates of its containers off the key: they leave the
// user's stores and the key's cache in that call, and another application's stay.
TEST_F(ContainerManageTest, TheCertificatesOfADeletedApplicationLeaveTheStoresAndTheCache) {
    ScopedCertRoot certRoot;
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const TestCert kept = MakeCert("RSA");
    ASSERT_EQ(Import(CreateContainer(hApp, "Kept"), TRUE, kept.der), SAR_OK);
    ASSERT_NO_FATAL_FAILURE(RegisterAsTheMonitorDoes(kept));

    // A second application with its own container and two certificates. Only its certificates
    // should leave.
    const HAPPLICATION hGone = CreateApp("Gone", SECURE_ANYONE_ACCOUNT);
    ASSERT_EQ(Login(hGone), SAR_OK);
    const TestCert signing = MakeCert("SM2");
    const TestCert exchange = MakeCert("SM2");
    const HCONTAINER hContainer = CreateContainer(hGone, "Certified");
    ASSERT_EQ(Import(hContainer, TRUE, signing.der), SAR_OK);
    ASSERT_EQ(Import(hContainer, FALSE, exchange.der), SAR_OK);
    for (const TestCert* cert : {&signing, &exchange})
        ASSERT_NO_FATAL_FAILURE(RegisterAsTheMonitorDoes(*cert));
    // Kept's certificate and Gone's two certificates make three in the store.
    ASSERT_EQ(StoreCertificates("MY").size(), 3u);
    ASSERT_EQ(SKF_EXPORT(SKF_CloseApplication)(hGone), SAR_OK);

    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>("Gone")), SAR_OK);
    // Only Kept's certificate stays, both in the store and in the cache.
    const std::vector<std::vector<std::uint8_t>> left{kept.der};
    EXPECT_EQ(StoreCertificates("MY"), left);
    EXPECT_EQ(CachedCertificates(), left);
}

TEST_F(ContainerManageTest, ACertificateThatFindsNoRoomLeavesTheFirstInPlace) {
    // The key is served with --room 20000, so a certificate with a 12000-character comment finds
    // no room beside the first.
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect("--room 20000"));
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "A");
    const TestCert small = MakeCert("SM2");
    ASSERT_EQ(Import(hContainer, TRUE, small.der), SAR_OK);

    const TestCert large = MakeCert("SM2", std::string(12000, 'c'));
    // The refused import must not have taken the old certificate off before it failed.
    EXPECT_EQ(Import(hContainer, TRUE, large.der), SAR_NO_ROOM);
    std::vector<std::uint8_t> exported;
    ASSERT_EQ(Export(hContainer, TRUE, &exported), SAR_OK);
    EXPECT_EQ(exported, small.der);
    // The pair takes another certificate that fits.
    const TestCert other = MakeCert("SM2");
    // After the refusal the pair still takes a certificate of ordinary size, which replaces the
    // first.
    ASSERT_EQ(Import(hContainer, TRUE, other.der), SAR_OK);
    ASSERT_EQ(Export(hContainer, TRUE, &exported), SAR_OK);
    EXPECT_EQ(exported, other.der);

    // 65536 bytes are refused as a parameter. The export that still succeeds shows the old
    // certificate was not deleted before the refusal.
    const std::vector<std::uint8_t> oversized(65536, 0x30);
    EXPECT_EQ(Import(hContainer, TRUE, oversized), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Export(hContainer, TRUE, &exported), SAR_OK) << "nothing was deleted first";
}

TEST_F(ContainerManageTest, AHandleOfADeletedContainerDoesNotWriteIntoItsSuccessor) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    // Two handles on the same application. X is deleted and Y made through hOther while hApp still
    // holds hX.
    const HAPPLICATION hOther = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    ASSERT_EQ(Login(hOther), SAR_OK);
    for (const char* name : {"P0", "P1", "P2"}) CreateContainer(hApp, name);
    CreateContainer(hApp, "X");
    HCONTAINER hX = nullptr;
    ASSERT_EQ(OpenContainer(hApp, "X", &hX), SAR_OK);

    ASSERT_EQ(Delete(hOther, "X"), SAR_OK);
    const HCONTAINER hY = CreateContainer(hOther, "Y");
    // Y is listed after P0 to P2, where X stood before it was deleted.
    EXPECT_EQ(Containers(hApp), (std::vector<std::string>{"P0", "P1", "P2", "Y"}));

    const TestCert cert = MakeCert("SM2");
    // Through hX the import and export answer that the file does not exist, and the type query
    // refuses the handle. Y is left untouched.
    EXPECT_EQ(Import(hX, TRUE, cert.der), SAR_FILE_NOT_EXIST);
    std::vector<std::uint8_t> exported;
    EXPECT_EQ(Export(hX, TRUE, &exported), SAR_FILE_NOT_EXIST);
    ULONG type = 0;
    EXPECT_EQ(SKF_EXPORT(SKF_GetContainerType)(hX, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Export(hY, TRUE, &exported), SAR_CERTNOTFOUNTERR) << "Y is unchanged";
    EXPECT_EQ(SelectFile(0x2F57), 0x6A82u) << "no certificate file at index 3";
}

TEST_F(ContainerManageTest, ARecordInUseWithoutANameIsNotTakenForANewContainer) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    // Record 0 in use, its name empty, before the library reads the records.
    std::vector<BYTE> update = {0x00, 0xD6, 0x00, 0x40, 0x01, 0x01};
    // The write goes in straight through the served key before the library opens the application.
    ASSERT_EQ(SelectFile(0x4F02), 0x9000u);
    ASSERT_EQ(SelectFile(0xEF02), 0x9000u);
    ASSERT_EQ(Transmit(update), 0x9000u);

    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    // Counting from here measures only what creating Z sends.
    const std::size_t before = CommandCount(0);
    CreateContainer(hApp, "Z");
    EXPECT_EQ(Containers(hApp), std::vector<std::string>{"Z"});
    ASSERT_EQ(SelectFile(0xEF02), 0x9000u);
    std::vector<BYTE> status;
    // Both reads go through the same file selected just above, one for record 0 and one for record
    // 1.
    ASSERT_EQ(Transmit({0x00, 0xB0, 0x00, 0x40, 0x01}, &status), 0x9000u);
    EXPECT_EQ(status, std::vector<BYTE>{0x01}) << "record 0 stays as it was";
    ASSERT_EQ(Transmit({0x00, 0xB0, 0x01, 0x49, 0x01}, &status), 0x9000u);
    EXPECT_EQ(status, std::vector<BYTE>{0x01}) << "Z took record 1";
    // Two commands with this prefix go out, which the test matches to one container index, Z's.
    EXPECT_EQ(TracedCommands(before, "80 EE"), 2u) << "only index 1's certificate files";
}

// What a PKCS#11 caller of another process found of container "A".
struct PKCS11View {
    bool containerObject;
    bool certificateObject;
    bool sameDer;
};

// Loads the PKCS#11 module in the calling process, logs in as user on the first slot with a token,
// and looks up container "A"'s data object and certificate.
PKCS11View ViewThroughPKCS11(const std::vector<std::uint8_t>& der) {
    PKCS11View view{};
    LoadedModule module(QXK_P11_MODULE);
    CK_FUNCTION_LIST* p11 = module.Loaded() ? module.Functions() : nullptr;
    if (!p11 || p11->C_Initialize(nullptr) != CKR_OK) return view;
    // Room for up to eight slots; only the first is used.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE session = 0;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0 &&
        p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
        // The CONTAINER data object is private.
        p11->C_Login(session, CKU_USER,
                     reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("USER-6789")), 9);
        // A match counts only if exactly one object is found. Its value is read in two calls:
        // first the length, then the bytes into a buffer of that size.
        auto find = [&](CK_OBJECT_CLASS kind, const char* label, std::size_t labelLength,
                        std::vector<std::uint8_t>* value) {
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &kind, sizeof kind},
                                     {CKA_LABEL, const_cast<char*>(label), labelLength}};
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG found = 0;
            p11->C_FindObjectsInit(session, search, 2);
            p11->C_FindObjects(session, &object, 1, &found);
            p11->C_FindObjectsFinal(session);
            if (found != 1) return false;
            CK_ATTRIBUTE read = {CKA_VALUE, nullptr, 0};
            if (p11->C_GetAttributeValue(session, object, &read, 1) != CKR_OK) return false;
            value->resize(read.ulValueLen);
            read.pValue = value->data();
            return p11->C_GetAttributeValue(session, object, &read, 1) == CKR_OK;
        };
        std::vector<std::uint8_t> value;
        // The CONTAINER object must hold exactly "A" and its NUL, two bytes compared with memcmp.
        view.containerObject = find(CKO_DATA, "CONTAINER", 9, &value) && value.size() == 2 &&
                               std::memcmp(value.data(), "A", 2) == 0;
        // The certificate's value is read into the same vector, overwriting the container name.
        view.certificateObject = find(CKO_CERTIFICATE, "A", 1, &value);
        view.sameDer = view.certificateObject && value == der;
        p11->C_CloseSession(session);
    }
    // Reached only after C_Initialize succeeded, because a failed load or initialise returned
    // above.
    p11->C_Finalize(nullptr);
    return view;
}

TEST_F(ContainerManageTest, APKCS11CallerOfAnotherProcessSeesTheContainerAndItsCertificate) {
    // The key is served without connecting, so the library is loaded only after the fork below.
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    const TestCert cert = MakeCert("RSA");
    // The other process starts before this one loads the library, and waits.
    SignalPipe stored;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ChildProcess other([&] {
        ::close(fds[0]);
        if (!stored.WaitForSignal()) return 1;
        const PKCS11View view = ViewThroughPKCS11(cert.der);
        // The view is written as raw bytes. It is a plain struct of bools, so it is the same in
        // parent and child.
        return ::write(fds[1], &view, sizeof view) == sizeof view ? 0 : 1;
    });
    ::close(fds[1]);

    // The library is loaded after the fork, so the child holds no copy of its state.
    m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
    ASSERT_TRUE(m_pLibrary->Loaded());
    ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    ASSERT_EQ(Import(CreateContainer(hApp, "A"), FALSE, cert.der), SAR_OK);
    stored.Signal();

    PKCS11View view{};
    // The read blocks until the child writes its view or exits.
    const bool reported = ::read(fds[0], &view, sizeof view) == sizeof view;
    ::close(fds[0]);
    ASSERT_TRUE(reported);
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_TRUE(view.containerObject);
    EXPECT_TRUE(view.certificateObject);
    EXPECT_TRUE(view.sameDer);
}

}  // namespace

namespace {

// The PEM text of the certificate, taken from a memory BIO. An empty result means writing failed.
std::vector<std::uint8_t> PemOf(const TestCert& cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert.x509.get()) != 1) return {};
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return {text, text + length};
}

// The certificate with the tag of its subject's common name made 0xFF: every outer tag and
// length stands, but the subject is no Name, and OpenSSL reads no certificate there.
std::vector<std::uint8_t> WithUnreadableSubject(const TestCert& cert) {
    std::vector<std::uint8_t> der = cert.der;
    const std::uint8_t commonName[] = {0x06, 0x03, 0x55, 0x04, 0x03};
    // find_end takes the last match, and in a certificate the subject follows the issuer. The byte
    // after the match is the tag of the name's value.
    const auto found =
        std::find_end(der.begin(), der.end(), std::begin(commonName), std::end(commonName));
    if (found == der.end()) return {};
    found[sizeof commonName] = 0xFF;
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> read(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    // If OpenSSL still reads the certificate, the result is empty, and the loop's ASSERT_FALSE on
    // empty bytes catches it.
    return read ? std::vector<std::uint8_t>() : der;
}

TEST_F(ContainerManageTest, OnlyOneWholeCertificateWithKeepableNamesReplacesTheOldOne) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "A");
    const TestCert old = MakeCert("RSA");
    ASSERT_EQ(Import(hContainer, FALSE, old.der), SAR_OK);

    const TestCert next = MakeCert("RSA");
    TestCertRequest longNames;
    // The 300-character organisation pushes the subject name past 256 bytes.
    longNames.subject = {{"CN", "Holder"}, {"O", std::string(300, 'o')}};
    const TestCert longSubject = MakeTestCert(longNames);
    // "cut" drops the last 10 bytes, and "padded" adds one trailing zero. Each is refused because
    // the DER no longer ends exactly at its outer length.
    const std::vector<std::uint8_t> cut(next.der.begin(), next.der.end() - 10);
    std::vector<std::uint8_t> padded = next.der;
    padded.push_back(0);
    struct InputCase {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ULONG imported;
        const std::vector<std::uint8_t>* kept;
    };
    // Every refused case must leave the old certificate. Only the last, good DER replaces it.
    const InputCase cases[] = {
        {"PEM of a good certificate", PemOf(next), SAR_INVALIDPARAMERR, &old.der},
        {"DER cut short", cut, SAR_INVALIDPARAMERR, &old.der},
        {"DER with a byte more", padded, SAR_INVALIDPARAMERR, &old.der},
        {"64 bytes of 0x5A", std::vector<std::uint8_t>(64, 0x5A), SAR_INVALIDPARAMERR, &old.der},
        {"a subject name over 256 bytes", longSubject.der, SAR_INVALIDPARAMERR, &old.der},
        {"a subject that is no Name", WithUnreadableSubject(next), SAR_INVALIDPARAMERR, &old.der},
        {"DER", next.der, SAR_OK, &next.der},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const std::size_t before = CommandCount(0);
        EXPECT_EQ(Import(hContainer, FALSE, c.bytes), c.imported);
        if (c.imported != SAR_OK) {
            // Nothing on the key changes: no file deleted, made or written.
            for (const char* change : {"80 EE", "80 E0", "00 D6", "04 D6"})
                EXPECT_EQ(TracedCommands(before, change), 0u) << change;
        }

        ULONG length = 0;
        // The length query is checked apart from the full export, because the two calls could
        // disagree.
        EXPECT_EQ(SKF_EXPORT(SKF_ExportCertificate)(hContainer, FALSE, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, c.kept->size()) << "the length query";
        std::vector<std::uint8_t> exported;
        EXPECT_EQ(Export(hContainer, FALSE, &exported), SAR_OK);
        EXPECT_EQ(exported, *c.kept);

        // The PKCS#11 side, loaded in this process, must show the same certificate the SKF export
        // returned.
        const PKCS11View view = ViewThroughPKCS11(*c.kept);
        EXPECT_TRUE(view.certificateObject);
        EXPECT_TRUE(view.sameDer);
    }
}

}  // namespace

// Answers about the caller's own request: closing an application closes its containers, so a
// caller that closes the container after it is answered that the handle names nothing; a
// wrong PIN; an application name the key holds already. The library's log at its default
// level, which writes errors only, has no line of them.
TEST_F(ContainerManageTest, TheCallersOwnAnswersWriteNoError) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "closed late");
    // Closing the application closes its containers, so the later close answers that the handle is
    // invalid.
    ASSERT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseContainer)(hContainer), SAR_INVALIDHANDLEERR);

    const HAPPLICATION hNew = CreateApp("quiet", SECURE_ANYONE_ACCOUNT);
    HAPPLICATION hSame = nullptr;
    // Creating the same name again fails with SAR_APPLICATION_EXISTS, and hSame stays unused.
    EXPECT_EQ(SKF_EXPORT(SKF_CreateApplication)(
                  m_hDev, const_cast<LPSTR>("quiet"), const_cast<LPSTR>(kSoPin), 8,
                  const_cast<LPSTR>(kUserPin), 8, SECURE_ANYONE_ACCOUNT, &hSame),
              SAR_APPLICATION_EXISTS);
    ULONG remaining = 0;
    EXPECT_EQ(
        SKF_EXPORT(SKF_VerifyPIN)(hNew, USER_TYPE, const_cast<LPSTR>("wrong-pin"), &remaining),
        SAR_PIN_INCORRECT);

    // The log lies under the environment's folder, in a directory named for the effective user id.
    const std::filesystem::path log = m_environment.Folder() / "tmp" /
                                      ("QXK40652Log-" + std::to_string(::geteuid())) /
                                      "QXK40652_GM_0.log";
    std::ifstream in(log);
    // Every line in the log fails the test. A log that was never written opens to nothing, so it
    // passes.
    for (std::string line; std::getline(in, line);) ADD_FAILURE() << line;
}

// More answers about the caller's own request, each followed by a look at the library's log
// at its default level, which writes errors only: a container the application does not hold,
// SKF_LockDev of no device and one whose wait ends while another thread holds the key, a
// certificate the container does not hold, the first certificate imported into a container,
// whose file the key does not hold yet, and an application the key does not hold, to delete
// or to open.
TEST_F(ContainerManageTest, WhatTheKeyDoesNotHoldWritesNoError) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "without certificate");
    const std::filesystem::path log = m_environment.Folder() / "tmp" /
                                      ("QXK40652Log-" + std::to_string(::geteuid())) /
                                      "QXK40652_GM_0.log";
    // Only lines carrying " ERR " count, and they are read afresh from the file on each call.
    const auto errorLines = [&log] {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(" ERR ") != std::string::npos) lines.push_back(line);
        return lines;
    };

    // An application made here, then deleted by another program, which makes another.
    const auto replacedByAnotherProgram = [this](const std::string& name,
                                                 const std::string& replacement) {
        EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(CreateApp(name.c_str(), SECURE_USER_ACCOUNT)),
                  SAR_OK);
        const CommandOutput replaced =
            RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' replace-app '" + QXK_GM_LIBRARY +
                       "' /dev/hidraw0 " + name + " " + replacement);
        // The caller prints two answer codes, both expected to be zero.
        EXPECT_EQ(replaced.text, "0x00000000 0x00000000\n");
    };

    struct AnswerCase {
        const char* name;
        std::function<ULONG()> call;
        ULONG expected;
    };
    // Each case runs in turn against the same log. The lines it adds are checked before the next
    // case runs.
    const AnswerCase cases[] = {
        {"SKF_OpenContainer of a name not held",
         [&] {
             HCONTAINER hMissing = nullptr;
             return OpenContainer(hApp, "not held", &hMissing);
         },
         SAR_FILE_NOT_EXIST},
        {"SKF_LockDev of no device", [this] { return SKF_EXPORT(SKF_LockDev)(nullptr, 1000); },
         SAR_INVALIDHANDLEERR},
        {"SKF_LockDev whose wait ends while another thread holds the key",
         [this] {
             // "held" tells the main thread that the holder tried to lock. "done" lets the holder
             // keep the lock until the main thread's shorter wait has ended.
             SignalPipe held, done;
             std::thread holder([&] {
                 const bool locked = SKF_EXPORT(SKF_LockDev)(m_hDev, 1000) == SAR_OK;
                 held.Signal();
                 // If the holder could not lock, it has already signalled, so the main thread does
                 // not wait forever, and it skips the unlock.
                 if (!locked) return;
                 done.WaitForSignal();
                 SKF_EXPORT(SKF_UnlockDev)(m_hDev);
             });
             held.WaitForSignal();
             // The 100 ms wait ends while the holder still has the lock, which is expected to give
             // SAR_FAIL.
             const ULONG answer = SKF_EXPORT(SKF_LockDev)(m_hDev, 100);
             // An unexpected success is undone so that the holder's own unlock and join still
             // work.
             if (answer == SAR_OK) SKF_EXPORT(SKF_UnlockDev)(m_hDev);
             done.Signal();
             holder.join();
             return answer;
         },
         SAR_FAIL},
        {"SKF_ExportCertificate of no certificate",
         [&] {
             // 2048 bytes leave room, so the only answer left is that no certificate is held.
             BYTE der[2048];
             ULONG length = sizeof der;
             return SKF_EXPORT(SKF_ExportCertificate)(hContainer, TRUE, der, &length);
         },
         SAR_CERTNOTFOUNTERR},
        {"the first SKF_ImportCertificate into a container",
         [&] { return Import(hContainer, TRUE, MakeCert("RSA").der); }, SAR_OK},
        {"SKF_DeleteApplication of a name never held", [this] { return DeleteApp("NEVER"); },
         SAR_APPLICATION_NOT_EXISTS},
        {"SKF_DeleteApplication of an application another program deleted",
         [&] {
             replacedByAnotherProgram("RACED", "AFTER");
             return DeleteApp("RACED");
         },
         SAR_APPLICATION_NOT_EXISTS},
        {"SKF_OpenApplication of a name never held",
         [this] {
             HAPPLICATION hMissing = nullptr;
             return SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>("NEVER"), &hMissing);
         },
         SAR_APPLICATION_NOT_EXISTS},
        {"SKF_OpenApplication of an application another program deleted",
         [&] {
             replacedByAnotherProgram("GONE", "LATER");
             HAPPLICATION hGone = nullptr;
             return SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>("GONE"), &hGone);
         },
         SAR_APPLICATION_NOT_EXISTS},
    };
    // The log must hold no error line before the first case, so the count starts at zero.
    std::size_t written = errorLines().size();
    EXPECT_EQ(written, 0u);
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        const std::vector<std::string> lines = errorLines();
        // Only lines added since the previous case are compared, so each case is blamed for its
        // own errors alone.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(written),
                                           lines.end()),
                  std::vector<std::string>{});
        written = lines.size();
    }
}
