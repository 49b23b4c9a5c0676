// Token objects that two processes share through the built module, on a formatted key served
// as /dev/hidraw0: a handle whose object the other process (PyKCS11, of this user or of
// another) destroyed and made again under the same label answers CKR_OBJECT_HANDLE_INVALID
// to every use, and an operation in flight on it CKR_KEY_HANDLE_INVALID, and leaves the
// other's object as it was, while the handles of untouched objects keep answering; a handle
// of a data object the other process changed reads the new values; a process that destroys
// an object of its own sees the other's changes afterwards; and what the other process
// changed is all this process reads again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/TestCertificates.h"

using testing::HasSubstr;

namespace {

constexpr const char* kLabel = "Shared";
constexpr uid_t kNobody = 65534;

// The other process: it destroys the objects of a kind and label and makes one again, or
// only makes one, or only destroys them.
constexpr const char* kOtherProcess = R"(import sys
import PyKCS11
module, token, pin, action, kind, label = sys.argv[1:7]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = [s for s in lib.getSlotList(tokenPresent=True)
        if lib.getTokenInfo(s).label.strip() == token][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
classes = {"key": PyKCS11.CKO_PRIVATE_KEY, "data": PyKCS11.CKO_DATA,
           "cert": PyKCS11.CKO_CERTIFICATE}
found = session.findObjects([(PyKCS11.CKA_CLASS, classes[kind]), (PyKCS11.CKA_LABEL, label)])
if action == "relabel":
    session.setAttributeValue(found[0], [(PyKCS11.CKA_LABEL, label + " relabelled")])
if action == "revalue":
    session.setAttributeValue(found[0], [(PyKCS11.CKA_VALUE, b"revalued by the other process")])
if action in ("replace", "destroy"):
    assert len(found) == 1, found
    session.destroyObject(found[0])
if action in ("replace", "create"):
    token = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, label)]
    if kind == "key":
        session.generateKeyPair(
            token + [(PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_VERIFY, True),
                     (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
            token + [(PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True)],
            PyKCS11.MechanismRSAGENERATEKEYPAIR)
    elif kind == "data":
        session.createObject(token + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                      (PyKCS11.CKA_VALUE, b"made by the other process")])
    else:
        der, subject = open(sys.argv[7], "rb").read(), open(sys.argv[8], "rb").read()
        session.createObject(token + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                                      (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                                      (PyKCS11.CKA_SUBJECT, subject), (PyKCS11.CKA_VALUE, der)])
session.logout()
print("done")
)";

class SharedObjects : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel, {"--mode", "666"}));
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        ASSERT_NE(m_slot, 0u);
        std::ofstream(Path("other.py")) << kOtherProcess;
        m_session = OpenSession(m_slot, true);
    }

    // The other process's action on the objects of a kind and label, as this user or as
    // another one with a home of its own.
    void InOtherProcess(const std::string& action, const std::string& kind,
                        const std::string& label, bool otherUser = false) {
        const Output ran = Run((otherUser ? OtherUserPrefix() : "") + HostPrefix() +
                               "/usr/bin/python3 " + Path("other.py") + " '" + QXK_P11_MODULE +
                               "' " + kLabel + " " + kUserPin + " " + action + " " + kind + " " +
                               label + " " + Path("other.der") + " " + Path("other.subject"));
        ASSERT_EQ(ran.status, 0) << ran.text;
        ASSERT_THAT(ran.text, HasSubstr("done"));
    }

    std::string OtherUserPrefix() {
        const std::string home = Folder() + "/other-user";
        if (!std::filesystem::exists(home)) {
            for (const char* sub : {"", "/tmp", "/registry"}) {
                std::filesystem::create_directories(home + sub);
                EXPECT_EQ(::chown((home + sub).c_str(), kNobody, kNobody), 0);
            }
            std::filesystem::permissions(Folder(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
        }
        return "setpriv --reuid=" + std::to_string(kNobody) +
               " --regid=" + std::to_string(kNobody) + " --clear-groups env HOME=" + home +
               " TMPDIR=" + home + "/tmp QXK_REGISTRY_ROOT=" + home + "/registry ";
    }

    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass, const std::string& label) {
        return FormattedKeys::Find(m_session, objectClass, label);
    }

    CK_RV Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        CK_RV rv = m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1);
        if (rv != CKR_OK) return rv;
        value->resize(read.ulValueLen);
        read.pValue = value->data();
        rv = m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1);
        value->resize(read.ulValueLen);
        return rv;
    }

    Bytes ValueOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value;
        EXPECT_EQ(Read(object, type, &value), CKR_OK);
        return value;
    }

    CK_RV Sign(CK_OBJECT_HANDLE key) {
        const CK_RV rv = StartSigning(key);
        return rv == CKR_OK ? FinishSigning() : rv;
    }

    // A signature in two parts: the first given, the key not yet used.
    CK_RV StartSigning(CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE part[] = "signed by the key";
        const CK_RV rv = m_pFunctions->C_SignInit(m_session, &mechanism, key);
        return rv == CKR_OK ? m_pFunctions->C_SignUpdate(m_session, part, sizeof part) : rv;
    }

    CK_RV FinishSigning() {
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        return m_pFunctions->C_SignFinal(m_session, signature, &length);
    }

    CK_OBJECT_HANDLE CreateData(const std::string& label, const std::string& value) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label, bytes = value;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data, sizeof data},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, text.data(), text.size()},
                                     {CKA_VALUE, bytes.data(), bytes.size()}};
        CK_OBJECT_HANDLE created = 0;
        EXPECT_EQ(
            m_pFunctions->C_CreateObject(m_session, attributes, std::size(attributes), &created),
            CKR_OK);
        return created;
    }

    // A self-signed authority certificate of no key of the card, which goes into a
    // container of its own; its DER and subject are left in files for the other process.
    struct Authority {
        Bytes der, subject;
    };
    Authority MakeAuthority(const std::string& name) {
        const TestCert certificate = MakeTestCert({{{"CN", name}}, true});
        const X509_NAME* subjectName = X509_get_subject_name(certificate.x509.get());
        Bytes subject(static_cast<std::size_t>(i2d_X509_NAME(subjectName, nullptr)));
        unsigned char* cursor = subject.data();
        i2d_X509_NAME(subjectName, &cursor);
        const std::pair<std::string, const Bytes*> files[] = {{name + ".der", &certificate.der},
                                                              {name + ".subject", &subject}};
        for (const auto& [file, bytes] : files)
            std::ofstream(Path(file), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
        return {certificate.der, subject};
    }

    CK_OBJECT_HANDLE CreateCertificate(const std::string& label, Authority authority) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_LABEL, text.data(), text.size()},
            {CKA_SUBJECT, authority.subject.data(), authority.subject.size()},
            {CKA_VALUE, authority.der.data(), authority.der.size()}};
        CK_OBJECT_HANDLE created = 0;
        EXPECT_EQ(
            m_pFunctions->C_CreateObject(m_session, attributes, std::size(attributes), &created),
            CKR_OK);
        return created;
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
};

struct StaleCase {
    const char* kind;       // the other process's name of the object kind
    const char* operation;  // what this process does with the old handle
    bool otherUser;         // the other process runs as another user
};

}  // namespace

// Each row: this process makes an object and keeps its handle, the other process destroys it
// and makes one of the same kind and label, likely in the same card file; the old handle
// then answers CKR_OBJECT_HANDLE_INVALID, the other's object is found once and unchanged,
// and an object neither touched keeps its handle.
TEST_F(SharedObjects, AHandleOfAnObjectAnotherProcessReplacedIsInvalid) {
    const CK_OBJECT_HANDLE survivor = CreateData("Survivor", "left alone");
    ASSERT_NE(survivor, 0u);
    const auto survivingPair = GenerateRSAPair(m_session, 1024, "SurvivingKey");
    ASSERT_NE(survivingPair.second, 0u);
    const StaleCase cases[] = {
        {"key", "use", false},      {"key", "set", false},       {"key", "destroy", false},
        {"key", "copy", false},     {"key", "in flight", false}, {"key", "use", true},
        {"key", "in flight", true}, {"data", "use", false},      {"data", "set", false},
        {"data", "destroy", false}, {"data", "copy", false},     {"cert", "use", false},
        {"cert", "set", false},     {"cert", "destroy", false},  {"cert", "copy", false},
    };
    int round = 0;
    for (const StaleCase& row : cases) {
        const std::string kind = row.kind, operation = row.operation;
        SCOPED_TRACE(kind + " " + operation + (row.otherUser ? " by another user" : ""));
        const std::string label = "Stale" + std::to_string(++round);
        CK_OBJECT_HANDLE old = 0;
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        CK_ATTRIBUTE_TYPE identity = CKA_VALUE;
        if (kind == "key") {
            old = GenerateRSAPair(m_session, 1024, label).second;
            objectClass = CKO_PRIVATE_KEY;
            identity = CKA_MODULUS;
        } else if (kind == "data") {
            old = CreateData(label, "made by this process");
        } else {
            old = CreateCertificate(label, MakeAuthority("mine"));
            MakeAuthority("other");
            objectClass = CKO_CERTIFICATE;
        }
        ASSERT_NE(old, 0u);
        const Bytes before = ValueOf(old, identity);
        if (operation == "in flight") {
            ASSERT_EQ(StartSigning(old), CKR_OK);
        }
        ASSERT_NO_FATAL_FAILURE(InOtherProcess("replace", kind, label, row.otherUser));

        std::string otherLabel = "Relabelled";
        CK_ATTRIBUTE relabel{CKA_LABEL, otherLabel.data(), otherLabel.size()};
        CK_OBJECT_HANDLE copy = 0;
        Bytes value;
        CK_RV rv = CKR_OK;
        if (operation == "use") {
            rv = kind == "key" ? Sign(old) : Read(old, CKA_VALUE, &value);
        } else if (operation == "set") {
            rv = m_pFunctions->C_SetAttributeValue(m_session, old, &relabel, 1);
        } else if (operation == "destroy") {
            rv = m_pFunctions->C_DestroyObject(m_session, old);
        } else if (operation == "copy") {
            rv = m_pFunctions->C_CopyObject(m_session, old, &relabel, 1, &copy);
        }
        if (operation == "in flight") {
            EXPECT_EQ(FinishSigning(), CKR_KEY_HANDLE_INVALID);
            EXPECT_EQ(FinishSigning(), CKR_OPERATION_NOT_INITIALIZED) << "the operation ended";
            rv = Sign(old);
        }
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(copy, 0u);

        const std::vector<CK_OBJECT_HANDLE> found = Find(objectClass, label);
        ASSERT_EQ(found.size(), 1u) << "the other process's object";
        EXPECT_NE(found[0], old);
        const Bytes after = ValueOf(found[0], identity);
        EXPECT_FALSE(after.empty());
        EXPECT_NE(after, before);
        if (kind == "key") {
            EXPECT_EQ(Sign(found[0]), CKR_OK);
            // Its container is free again for the next rows.
            EXPECT_EQ(m_pFunctions->C_DestroyObject(m_session, found[0]), CKR_OK);
        }
        const std::string kept = "left alone";
        EXPECT_EQ(ValueOf(survivor, CKA_VALUE), Bytes(kept.begin(), kept.end()));
        EXPECT_EQ(Sign(survivingPair.second), CKR_OK);
        EXPECT_FALSE(ValueOf(survivingPair.first, CKA_MODULUS).empty());
    }
}

// This process destroys an object of its own after the other process made one and destroyed
// another: the next search finds the other's new object and no longer the one it destroyed.
TEST_F(SharedObjects, AnOwnDestroyTakesInTheOtherProcesssChangesFirst) {
    const CK_OBJECT_HANDLE mine = CreateData("Mine", "mine");
    ASSERT_NE(CreateData("GoneByOther", "the other destroys it"), 0u);
    ASSERT_EQ(Find(CKO_DATA, "GoneByOther").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(InOtherProcess("create", "data", "FromOther"));
    ASSERT_NO_FATAL_FAILURE(InOtherProcess("destroy", "data", "GoneByOther"));

    ASSERT_EQ(m_pFunctions->C_DestroyObject(m_session, mine), CKR_OK);
    EXPECT_EQ(Find(CKO_DATA, "FromOther").size(), 1u);
    EXPECT_TRUE(Find(CKO_DATA, "GoneByOther").empty());
    EXPECT_TRUE(Find(CKO_DATA, "Mine").empty());
}

// The other process changes a data object this process holds a handle of: the handle stays
// the object's and reads what the other process wrote.
TEST_F(SharedObjects, AHandleReadsWhatAnotherProcessChangedInItsObject) {
    struct ChangeCase {
        const char* action;
        CK_ATTRIBUTE_TYPE changed;
        std::string expected;
    };
    const ChangeCase cases[] = {
        {"relabel", CKA_LABEL, "Changed1 relabelled"},
        {"revalue", CKA_VALUE, "revalued by the other process"},
    };
    int round = 0;
    for (const ChangeCase& row : cases) {
        SCOPED_TRACE(row.action);
        const std::string label = "Changed" + std::to_string(++round);
        const CK_OBJECT_HANDLE mine = CreateData(label, "made by this process");
        ASSERT_NE(mine, 0u);
        ASSERT_NO_FATAL_FAILURE(InOtherProcess(row.action, "data", label));
        EXPECT_EQ(ValueOf(mine, row.changed), Bytes(row.expected.begin(), row.expected.end()));
        const std::vector<CK_OBJECT_HANDLE> found =
            Find(CKO_DATA, row.changed == CKA_LABEL ? row.expected : label);
        EXPECT_THAT(found, testing::ElementsAre(mine));
    }
}

// What the next call of this process sends to the key after the other process's work,
// besides asking the key its current DF and restoring its login: the commands that read
// the one object it changed, or none when it changed nothing.
TEST_F(SharedObjects, TheNextCallReadsAgainOnlyWhatTheOtherProcessChanged) {
    struct CostCase {
        const char* action;
        std::size_t mostCommands;  // a selection and two reads of one data-object file
    };
    const CostCase cases[] = {{"revalue", 3}, {"list", 0}};
    std::vector<CK_OBJECT_HANDLE> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(CreateData("Held" + std::to_string(i), "held by this process"));
        ASSERT_NE(held.back(), 0u);
    }
    for (const CostCase& row : cases) {
        SCOPED_TRACE(row.action);
        ValueOf(held[0], CKA_VALUE);
        ASSERT_NO_FATAL_FAILURE(InOtherProcess(row.action, "data", "Held5"));
        const std::size_t before = Commands(0).size();
        ValueOf(held[0], CKA_VALUE);
        std::vector<std::string> sent = Commands(0);
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        // The other process talked to the key and logged out: the DF this one left is asked
        // of the key, and the login it keeps is restored with a challenge and the
        // enciphered PIN.
        std::erase_if(sent, [](const std::string& command) {
            return command.starts_with("80 A6 ") || command.starts_with("00 84 ") ||
                   command.starts_with("80 18 ");
        });
        EXPECT_LE(sent.size(), row.mostCommands) << testing::PrintToString(sent);
    }
    const std::string revalued = "revalued by the other process";
    EXPECT_EQ(ValueOf(held[5], CKA_VALUE), Bytes(revalued.begin(), revalued.end()));
}
