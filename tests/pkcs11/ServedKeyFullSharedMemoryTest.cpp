// A fresh user's programs on a served key while /dev/shm is full (any user can fill it): each
// library loads, says it found no room for the user's shared objects, and the program ends
// with that error on its own, killed by no signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"
#include "support/IsolatedUserObjects.h"

namespace {

struct Caller {
    const char* name;
    std::string (*command)(const std::string& folder);
    const char* error;  // what the caller prints of the library's answer
};

std::string Pkcs11Tool(const std::string&) {
    return std::string("pkcs11-tool --module '") + QXK_P11_MODULE + "' -L";
}

std::string SkfDemo(const std::string& folder) {
    return std::string("'") + QXK_SKFDEMO_PROGRAM + "' '" + QXK_GM_LIBRARY +
           "' SO-12345 USER-6789 '" + folder + "/message' '" + folder + "/sm2.pem' '" + folder +
           "/sm2.sig'";
}

const Caller kCallers[] = {
    {"Pkcs11Tool", Pkcs11Tool, "C_Initialize failed: rv = CKR_HOST_MEMORY"},
    {"SkfDemo", SkfDemo, "SKF_EnumDev failed: 0x0a00000e"},
};

void PrintTo(const Caller& c, std::ostream* out) { *out << c.name; }

std::string ReadText(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServedKeyFullSharedMemory : public FormattedKeys, public testing::WithParamInterface<Caller> {
protected:
    KeyNode Node() const override { return KeyNode::ModeShared; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, "Full", NodeOptions(Node()));
        ASSERT_TRUE(m_otherUser.MakeFolders(Folder()));
        std::ofstream(m_otherUser.Folder() + "/message") << "signed on a full /dev/shm";
    }

    OtherUser m_otherUser;
};

}  // namespace

TEST_P(ServedKeyFullSharedMemory, AFreshUsersProgramEndsWithTheLibrarysError) {
    const std::string output = m_otherUser.Folder() + "/output";
    ChildProcess isolated([&] {
        if (!IsolateUserObjects(Folder(),
                                {{0, "/root"}, {OtherUser::kUid, m_otherUser.Folder()}}) ||
            !MountSmallSharedMemory() || !FillSharedMemory())
            return 100;
        ChildProcess caller([&] {
            if (!m_otherUser.Become()) return 101;
            // exec: the caller's own end, a signal among them, is the child's.
            const std::string command = "exec env " + HostPrefix() +
                                        GetParam().command(m_otherUser.Folder()) + " >'" + output +
                                        "' 2>&1";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            return 102;
        });
        return caller.Wait();
    });
    const int result = isolated.Wait();
    const std::string text = ReadText(output);
    EXPECT_EQ(result, 1) << text;
    EXPECT_NE(text.find(GetParam().error), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Callers, ServedKeyFullSharedMemory, testing::ValuesIn(kCallers),
                         [](const testing::TestParamInfo<Caller>& info) {
                             return info.param.name;
                         });
