/*
 * Tests SXA_CleanPendingFileRenameOperations on the REG_MULTI_SZ PendingFileRenameOperations value
 * in the test's registry. The value is a list of NUL-terminated entries read as source-destination
 * pairs and ended by an extra NUL. The export takes semicolon-separated patterns and removes every
 * pair in which either entry contains one of them, ignoring case. The tests set the value, call
 * the export and compare the bytes left. They also check the codes for a missing value or key, a
 * null list and a value of another type.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/Registry.h"
#include "setupassist/SetupAssistLibrary.h"
#include "support/TempFolder.h"

using namespace std::string_literals;

namespace {

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingRenames = "PendingFileRenameOperations";

// Copies every byte, embedded NULs included; the callers use the s suffix because a plain literal
// would stop at its first NUL.
RegValue MultiString(const std::string& bytes) {
    return RegValue{REG_MULTI_SZ, {bytes.begin(), bytes.end()}};
}

// Reads the whole file as raw bytes, so the hive can be compared before and after a call to show
// nothing was written.
std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class SetupAssistPendingRenames : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_library.Loaded()) << dlerror();
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kSessionManager, &m_key), ERROR_SUCCESS);
    }

    int Clean(const std::string& patterns) {
        return m_library.CleanPendingFileRenameOperations(patterns.c_str());
    }

    // A missing value fails the test through the EXPECT as well as returning an empty value.
    RegValue Pending() const {
        RegValue value;
        EXPECT_EQ(m_key.QueryValue(kPendingRenames, &value), ERROR_SUCCESS);
        return value;
    }

    ScopedRegistryRoot m_root;
    SetupAssistLibrary m_library;
    CRegKey m_key;
};

// A labelled case: the patterns passed, the value's bytes before the call and the bytes expected
// after it.
struct EditCase {
    const char* what;
    std::string patterns;
    std::string before;
    std::string after;
};

}  // namespace

TEST_F(SetupAssistPendingRenames, PairsWithAMatchInEitherEntryGoWhole) {
    const std::string longEntry = "/opt/" + std::string(300, 'd') + "/QXK-tail";
    const std::string longPattern(300, 'p');
    // With "qxk", the first case's pair of /opt/QXK/lib.so and its empty destination matches and
    // goes, while /opt/other/tool and its empty destination stay, leaving "/opt/other/tool\0\0\0".
    // Data missing its last NUL, or cut inside an entry, still comes back ending in a NUL pair,
    // and a list emptied of all pairs becomes a single NUL. In the last two cases the match lies
    // past the 255th character, or the pattern differs from an entry only by its first character,
    // so only a comparison of whole strings gives the expected bytes.
    const EditCase cases[] = {
        {"a matching source takes its empty destination, other deletions keep theirs", "qxk",
         "/opt/QXK/lib.so\0\0/opt/other/tool\0\0\0"s, "/opt/other/tool\0\0\0"s},
        {"a match in a destination takes its source", "QXK",
         "/tmp/new.so\0/usr/lib/Qxk.so\0/tmp/b\0/etc/b\0\0"s, "/tmp/b\0/etc/b\0\0"s},
        {"two patterns, either case", "ALPHA;Gamma",
         "/a/Alpha\0\0/b/beta\0/c/gamma\0/d/delta\0\0\0"s, "/d/delta\0\0\0"s},
        {"\";;\" and a leading \";\" add no pattern", ";;alpha;;", "/a/alpha\0\0/b/beta\0\0\0"s,
         "/b/beta\0\0\0"s},
        {"a matching odd last entry goes alone", "qxk", "/a\0/b\0/qxk\0\0"s, "/a\0/b\0\0"s},
        {"an odd last entry without a match stays", "qxk", "/a\0/b\0/c\0\0"s, "/a\0/b\0/c\0\0"s},
        {"data without the final NUL", "qxk", "/x/qxk\0\0/a\0/b\0"s, "/a\0/b\0\0"s},
        {"data ending inside an entry", "qxk", "/keep\0\0/x/qxk"s, "/keep\0\0\0"s},
        {"no match leaves the value as it was", "zzz", "/a\0\0/b\0/c\0\0"s, "/a\0\0/b\0/c\0\0"s},
        {"no pattern leaves the value as it was", "", "/a\0\0/b\0/c\0\0"s, "/a\0\0/b\0/c\0\0"s},
        {"every pair removed", "qxk", "/qxk\0\0/x\0/QXK\0\0"s, "\0"s},
        {"an empty list", "qxk", "\0"s, "\0"s},
        {"an entry longer than 255 characters is compared whole", "qxk-TAIL",
         longEntry + "\0\0/keep\0\0\0"s, "/keep\0\0\0"s},
        {"a pattern longer than 255 characters is compared whole", longPattern,
         "/x/" + longPattern + "\0\0/y/"s + longPattern.substr(1) + "\0\0\0"s,
         "/y/" + longPattern.substr(1) + "\0\0\0"s},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is rewritten for each case, so no case builds on the one before.
        ASSERT_EQ(m_key.SetValue(kPendingRenames, MultiString(c.before)), ERROR_SUCCESS);
        EXPECT_EQ(Clean(c.patterns), ERROR_SUCCESS);
        const RegValue pending = Pending();
        EXPECT_EQ(pending.type, REG_MULTI_SZ);
        // The type must stay REG_MULTI_SZ and the bytes must match exactly, terminators included.
        EXPECT_EQ(std::string(pending.data.begin(), pending.data.end()), c.after);
    }
}

// A missing value and a missing key both give ERROR_FILE_NOT_FOUND, and the hive file stays
// byte-for-byte the same, so the call writes nothing.
TEST_F(SetupAssistPendingRenames, WithoutTheValueOrItsKeyNothingIsWritten) {
    const std::string hive = RegistryHiveFile(RegHive::LocalMachine);
    const std::string withKey = FileText(hive);
    EXPECT_EQ(Clean("qxk"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileText(hive), withKey);

    CRegKey control;
    ASSERT_EQ(CRegKey::Open(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control", &control),
              ERROR_SUCCESS);
    // Deleting the whole Session Manager tree removes the key that held the value, for the second
    // check.
    ASSERT_EQ(control.DeleteSubKeyTree("Session Manager"), ERROR_SUCCESS);
    const std::string withoutKey = FileText(hive);
    EXPECT_EQ(Clean("qxk"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileText(hive), withoutKey);
}

TEST_F(SetupAssistPendingRenames, RefusedCallsLeaveTheValueAsItWas) {
    const RegValue pending = MultiString("/opt/qxk\0\0\0"s);
    ASSERT_EQ(m_key.SetValue(kPendingRenames, pending), ERROR_SUCCESS);
    // A null pattern list returns 1 and a value of another type gives ERROR_INVALID_DATA; neither
    // changes the value.
    EXPECT_EQ(m_library.CleanPendingFileRenameOperations(nullptr), 1);
    EXPECT_EQ(Pending(), pending);

    // A value of another type is no list of entries.
    const RegValue text = RegValue::String("/opt/qxk");
    ASSERT_EQ(m_key.SetValue(kPendingRenames, text), ERROR_SUCCESS);
    EXPECT_EQ(Clean("qxk"), ERROR_INVALID_DATA);
    EXPECT_EQ(Pending(), text);
}
