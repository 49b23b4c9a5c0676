// Token objects that two processes share through the built module, on a formatted key served as
// /dev/hidraw0: a handle whose object the other process (PyKCS11, of this user or of another)
// destroyed and made again under the same label, or of a key only found before its pair was made
// again under any names, answers CKR_OBJECT_HANDLE_INVALID to every use, and an operation in flight
// on it CKR_KEY_HANDLE_INVALID, and leaves the other's object as it was, while the handles of
// untouched objects keep answering; a handle of a data object the other process changed reads the
// new values; a process that destroys an object of its own sees the other's changes afterwards; and
// what the other process changed is all this process reads again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/TestCertificates.h"

using testing::HasSubstr;

namespace {

constexpr const char* kLabel = "Shared";
constexpr std::string_view kSigned = "signed by a found key";
constexpr uid_t kNobody = 65534;

// The other process: it destroys the objects of a kind and label and makes one again, or
// only makes one, or only destroys them.
constexpr const char* kOtherProcess = R"(import sys
import PyKCS11
module, token, pin, action, kind, label, der, subject, made_label, made_id = sys.argv[1:11]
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
        pair = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, made_label or label)]
        if made_id:
            pair.append((PyKCS11.CKA_ID, bytes.fromhex(made_id)))
        public, _ = session.generateKeyPair(
            pair + [(PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_VERIFY, True),
                    (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
            pair + [(PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                    (PyKCS11.CKA_DECRYPT, True)],
            PyKCS11.MechanismRSAGENERATEKEYPAIR)
        modulus = session.getAttributeValue(public, [PyKCS11.CKA_MODULUS])[0]
        print("modulus", bytes(modulus).hex())
    elif kind == "data":
        session.createObject(token + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                      (PyKCS11.CKA_VALUE, b"made by the other process")])
    else:
        der, subject = open(der, "rb").read(), open(subject, "rb").read()
        session.createObject(token + [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                                      (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                                      (PyKCS11.CKA_SUBJECT, subject), (PyKCS11.CKA_VALUE, der)])
session.logout()
print("done")
)";

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

// The label and identifier (hex) of a key pair the other process makes.
struct KeyNames {
    std::string label, id;
};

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
    // another one with a home of its own. A key pair it makes takes the names given (by
    // default the label and no identifier), and its modulus is left in *modulus.
    void InOtherProcess(const std::string& action, const std::string& kind,
                        const std::string& label, bool otherUser = false, const KeyNames& made = {},
                        Bytes* modulus = nullptr) {
        std::string command =
            (otherUser ? OtherUserPrefix() : "") + HostPrefix() + "/usr/bin/python3";
        for (const std::string& argument :
             {Path("other.py"), std::string(QXK_P11_MODULE), std::string(kLabel),
              std::string(kUserPin), action, kind, label, Path("other.der"), Path("other.subject"),
              made.label, made.id})
            command += " '" + argument + "'";
        const Output ran = Run(command);
        ASSERT_EQ(ran.status, 0) << ran.text;
        ASSERT_THAT(ran.text, HasSubstr("done"));
        if (!modulus) return;
        const std::size_t at = ran.text.find("modulus ");
        ASSERT_NE(at, std::string::npos) << ran.text;
        std::string hex;
        std::istringstream(ran.text.substr(at + 8)) >> hex;
        *modulus = FromHex(hex);
        ASSERT_FALSE(modulus->empty()) << ran.text;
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

    // The objects of a class with an identifier given in hex.
    std::vector<CK_OBJECT_HANDLE> FindById(CK_OBJECT_CLASS objectClass, const std::string& id) {
        Bytes bytes = FromHex(id);
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_ID, bytes.data(), bytes.size()}};
        return FindMatching(m_session, wanted, std::size(wanted));
    }

    // A PKCS#1 v1.5 signature of kSigned in one part, started already when asked.
    CK_RV SignInOnePart(CK_OBJECT_HANDLE key, Bytes* signature, bool started = false) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (!started) {
            const CK_RV rv = m_pFunctions->C_SignInit(m_session, &mechanism, key);
            if (rv != CKR_OK) return rv;
        }
        Bytes data(kSigned.begin(), kSigned.end());
        signature->resize(256);
        CK_ULONG length = signature->size();
        const CK_RV rv =
            m_pFunctions->C_Sign(m_session, data.data(), data.size(), signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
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
        // What tells the object apart, read of the public half for a key: the private half
        // is used only as a caller that holds its handle would.
        CK_OBJECT_HANDLE identified = 0;
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        CK_ATTRIBUTE_TYPE identity = CKA_VALUE;
        if (kind == "key") {
            std::tie(identified, old) = GenerateRSAPair(m_session, 1024, label);
            objectClass = CKO_PRIVATE_KEY;
            identity = CKA_MODULUS;
        } else if (kind == "data") {
            identified = old = CreateData(label, "made by this process");
        } else {
            identified = old = CreateCertificate(label, MakeAuthority("mine"));
            MakeAuthority("other");
            objectClass = CKO_CERTIFICATE;
        }
        ASSERT_NE(old, 0u);
        const Bytes before = ValueOf(identified, identity);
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

// Each row: the other process makes a key pair, and this process only finds one half by its
// identifier and keeps the handle, reading nothing else of it; the other process, of this
// user or of another, destroys the pair and makes a new one, with the same label and
// identifier or with others, in the container just freed. The old handle then answers
// CKR_OBJECT_HANDLE_INVALID, a signature started before answers CKR_KEY_HANDLE_INVALID or
// is the old key's, as OpenSSL finds, and the other process's new pair stays as it made it.
TEST_F(SharedObjects, AHandleOfAFoundKeyWhosePairAnotherProcessReplacedIsInvalid) {
    struct FoundKeyCase {
        const char* operation;
        CK_OBJECT_CLASS found;
    };
    const FoundKeyCase operations[] = {
        {"get", CKO_PRIVATE_KEY},     {"sign", CKO_PRIVATE_KEY}, {"in flight", CKO_PRIVATE_KEY},
        {"destroy", CKO_PRIVATE_KEY}, {"get", CKO_PUBLIC_KEY},   {"encrypt", CKO_PUBLIC_KEY},
    };
    const Bytes exponent{0x01, 0x00, 0x01};
    int round = 0;
    for (const FoundKeyCase& row : operations) {
        for (const bool sameNames : {true, false}) {
            for (const bool otherUser : {false, true}) {
                const std::string operation = row.operation;
                SCOPED_TRACE(operation + (row.found == CKO_PUBLIC_KEY ? " public" : " private") +
                             (sameNames ? ", same names" : ", other names") +
                             (otherUser ? ", by another user" : ""));
                const std::string label = "Found" + std::to_string(++round);
                const KeyNames old{label, "f0" + std::to_string(10 + round)};
                const KeyNames made =
                    sameNames ? old : KeyNames{label + "-new", "e0" + std::to_string(10 + round)};
                Bytes oldModulus, madeModulus;
                ASSERT_NO_FATAL_FAILURE(
                    InOtherProcess("create", "key", label, false, old, &oldModulus));
                const std::vector<CK_OBJECT_HANDLE> found = FindById(row.found, old.id);
                ASSERT_EQ(found.size(), 1u);
                const CK_OBJECT_HANDLE handle = found[0];
                CK_MECHANISM padded{CKM_RSA_PKCS, nullptr, 0};
                if (operation == "in flight") {
                    ASSERT_EQ(m_pFunctions->C_SignInit(m_session, &padded, handle), CKR_OK);
                }
                ASSERT_NO_FATAL_FAILURE(
                    InOtherProcess("replace", "key", label, otherUser, made, &madeModulus));
                ASSERT_NE(madeModulus, oldModulus);

                Bytes value, signature;
                if (operation == "in flight") {
                    const CK_RV rv = SignInOnePart(handle, &signature, true);
                    if (rv == CKR_OK) {
                        const PkeyPtr oldKey = PublicPkey(oldModulus, exponent);
                        EXPECT_EQ(OpenSslVerifyRecover(oldKey.get(), signature),
                                  Bytes(kSigned.begin(), kSigned.end()))
                            << "signed with another key than the one found";
                    } else {
                        EXPECT_EQ(rv, CKR_KEY_HANDLE_INVALID);
                    }
                    EXPECT_EQ(SignInOnePart(handle, &signature), CKR_OBJECT_HANDLE_INVALID);
                } else if (operation == "get") {
                    EXPECT_EQ(
                        Read(handle, row.found == CKO_PUBLIC_KEY ? CKA_MODULUS : CKA_LABEL, &value),
                        CKR_OBJECT_HANDLE_INVALID);
                } else if (operation == "sign") {
                    EXPECT_EQ(SignInOnePart(handle, &signature), CKR_OBJECT_HANDLE_INVALID);
                } else if (operation == "destroy") {
                    EXPECT_EQ(m_pFunctions->C_DestroyObject(m_session, handle),
                              CKR_OBJECT_HANDLE_INVALID);
                } else {
                    EXPECT_EQ(m_pFunctions->C_EncryptInit(m_session, &padded, handle),
                              CKR_OBJECT_HANDLE_INVALID);
                }

                // The other process's pair, whole: found once by its identifier, with the
                // modulus it made, and signing under it.
                const std::vector<CK_OBJECT_HANDLE> other = FindById(CKO_PRIVATE_KEY, made.id);
                ASSERT_EQ(other.size(), 1u) << "the other process's private key";
                EXPECT_NE(other[0], handle);
                EXPECT_EQ(ValueOf(other[0], CKA_MODULUS), madeModulus);
                ASSERT_EQ(FindById(CKO_PUBLIC_KEY, made.id).size(), 1u);
                EXPECT_EQ(SignInOnePart(other[0], &signature), CKR_OK);
                const PkeyPtr madeKey = PublicPkey(madeModulus, exponent);
                EXPECT_EQ(OpenSslVerifyRecover(madeKey.get(), signature),
                          Bytes(kSigned.begin(), kSigned.end()));
                // Its container is free again for the next rows.
                EXPECT_EQ(m_pFunctions->C_DestroyObject(m_session, other[0]), CKR_OK);
            }
        }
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
        // of the key, and the login it keeps is restored, once the try counter shows no
        // wrong PIN, with a challenge and the enciphered PIN.
        std::erase_if(sent, [](const std::string& command) {
            return command.starts_with("80 A6 ") || command.starts_with("00 20 00 00 ") ||
                   command.starts_with("00 84 ") || command.starts_with("80 18 ");
        });
        EXPECT_LE(sent.size(), row.mostCommands) << testing::PrintToString(sent);
    }
    const std::string revalued = "revalued by the other process";
    EXPECT_EQ(ValueOf(held[5], CKA_VALUE), Bytes(revalued.begin(), revalued.end()));
}
