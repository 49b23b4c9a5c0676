// A fresh user's programs on a served key while /dev/shm is full or nearly full (any user can
// fill it): a call that finds no room for the shared objects it needs answers the library's
// memory code, never a success with nothing in it nor a fault of the key; a program ends on
// that error on its own, killed by no signal; once room is freed the same call works and so
// do the calls after it; a container's deletion that fails so leaves the container as it
// was; and no level leaves a half-made object behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"
#include "support/ChildReport.h"
#include "support/FullSharedMemory.h"
#include "support/IsolatedUserObjects.h"

namespace {

struct Caller {
    const char* name;
    std::string (*command)(const std::string& folder);
    const char* error;  // what the caller prints of the library's answer
    const char* logModule;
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
    {"Pkcs11Tool", Pkcs11Tool, "C_Initialize failed: rv = CKR_HOST_MEMORY", "QXK40652_P11"},
    {"SkfDemo", SkfDemo, "SKF_EnumDev failed: 0x0a00000e", "QXK40652_GM"},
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

    // The caller run by a fresh user on a full /dev/shm: its exit status; what it printed in
    // *output.
    int RunFreshUsersProgram(std::string* output) {
        const std::string outputFile = m_otherUser.Folder() + "/output";
        ChildProcess isolated([&] {
            if (!IsolateUserObjects(Folder(),
                                    {{0, "/root"}, {OtherUser::kUid, m_otherUser.Folder()}}) ||
                !MountSmallSharedMemory() || FillSharedMemory() < 0)
                return 100;
            ChildProcess caller([&] {
                if (!m_otherUser.Become()) return 101;
                // exec: the caller's own end, a signal among them, is the child's.
                const std::string command = "exec env " + HostPrefix() +
                                            GetParam().command(m_otherUser.Folder()) + " >'" +
                                            outputFile + "' 2>&1";
                ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                return 102;
            });
            return caller.Wait();
        });
        const int result = isolated.Wait();
        *output = ReadText(outputFile);
        return result;
    }

    // The error lines of the caller's library, at the default level.
    std::vector<std::string> ErrorLines() const {
        std::ifstream in(m_otherUser.Folder() + "/tmp/QXK40652Log-" +
                         std::to_string(OtherUser::kUid) + "/" + GetParam().logModule + "_0.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(" ERR ") != std::string::npos) lines.push_back(line);
        return lines;
    }

    OtherUser m_otherUser;
};

}  // namespace

TEST_P(ServedKeyFullSharedMemory, AFreshUsersProgramEndsWithTheLibrarysError) {
    std::string text;
    EXPECT_EQ(RunFreshUsersProgram(&text), 1) << text;
    EXPECT_NE(text.find(GetParam().error), std::string::npos) << text;
}

// The library's many failures of the start say why once, as the dialogs do: the first error
// line.
TEST_P(ServedKeyFullSharedMemory, TheFirstErrorLineSaysThatDevShmIsFull) {
    std::string text;
    ASSERT_EQ(RunFreshUsersProgram(&text), 1) << text;
    const std::vector<std::string> errors = ErrorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("(/dev/shm is full: there is no room for the shared objects)"),
              std::string::npos)
        << errors.front();
    const auto told = std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
        return line.find("/dev/shm") != std::string::npos;
    });
    EXPECT_EQ(told, 1);
}

INSTANTIATE_TEST_SUITE_P(Callers, ServedKeyFullSharedMemory, testing::ValuesIn(kCallers),
                         [](const testing::TestParamInfo<Caller>& info) {
                             return info.param.name;
                         });

namespace {

// The answer of a call that succeeded with nothing in it: no key listed, or the key under
// a name other than its own.
constexpr unsigned long kNothingInIt = 0xFFFFFFFF;
constexpr std::size_t kMostPagesLeft = 160;
constexpr const char* kContainer = "Full";
constexpr const char* kUserPin = "USER-6789";

// A library's calls in order, each with its answer (0 for success). The names are literals:
// a forked child's report may point at them.
using Calls = std::vector<std::pair<const char*, std::function<unsigned long()>>>;

// What the calls answered at one level.
struct LevelReport {
    bool reported;
    const char* failedCall;  // the first call that did not succeed; null when none
    unsigned long failure;   // its answer
    unsigned long retried;   // its answer once the room was freed
    const char* laterCall;   // the first call after it that did not succeed; null when none
    unsigned long later;     // its answer
    int halfMadeObjects;     // left in /dev/shm once the program ended
};

// Runs the calls until one fails; then frees the room, and runs that call again and the
// calls after it.
LevelReport RunCalls(const Calls& calls, int filler) {
    LevelReport report{true, nullptr, 0, 0, nullptr, 0, 0};
    for (const auto& [name, call] : calls) {
        const unsigned long answer = call();
        if (answer == 0) continue;
        if (report.failedCall) {
            report.laterCall = name;
            report.later = answer;
            break;
        }
        report.failedCall = name;
        report.failure = answer;
        report.retried = FreeSharedMemory(filler) ? call() : kNothingInIt;
        if (report.retried != 0) break;
    }
    return report;
}

// A file in /dev/shm that is no whole published object: one under a creation's private
// name, or one without the pages its size needs.
int HalfMadeObjects() {
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator("/dev/shm", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat object {};
        const std::string path = it->path().string();
        if (::lstat(path.c_str(), &object) != 0 || !S_ISREG(object.st_mode) ||
            path == "/dev/shm/filler")
            continue;
        if (path.find('~') != std::string::npos || object.st_size == 0 ||
            object.st_blocks * 512 < object.st_size)
            ++count;
    }
    return count;
}

#define LIBRARY_CALL(library, name) reinterpret_cast<decltype(&::name)>((library).Symbol(#name))

// Lists the key, opens a session, logs in, finds the token's objects and finishes.
Calls Pkcs11Calls(CK_FUNCTION_LIST* p11) {
    struct State {
        CK_SLOT_ID slot = 0;
        CK_SESSION_HANDLE session = 0;
    };
    auto state = std::make_shared<State>();
    return {
        {"C_Initialize", [p11] { return p11->C_Initialize(nullptr); }},
        {"C_GetSlotList",
         [p11, state]() -> unsigned long {
             CK_SLOT_ID slots[8] = {};
             CK_ULONG count = std::size(slots);
             const CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
             if (rv == CKR_OK && count == 0) return kNothingInIt;
             state->slot = slots[0];
             return rv;
         }},
        {"C_GetTokenInfo",
         [p11, state]() -> unsigned long {
             CK_TOKEN_INFO info{};
             const CK_RV rv = p11->C_GetTokenInfo(state->slot, &info);
             const std::string label(reinterpret_cast<const char*>(info.label), 4);
             return rv == CKR_OK && label != "Full" ? kNothingInIt : rv;
         }},
        {"C_OpenSession",
         [p11, state] {
             return p11->C_OpenSession(state->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &state->session);
         }},
        {"C_Login",
         [p11, state] {
             std::string pin = kUserPin;
             return p11->C_Login(state->session, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
         }},
        {"C_FindObjects",
         [p11, state] {
             CK_RV rv = p11->C_FindObjectsInit(state->session, nullptr, 0);
             CK_OBJECT_HANDLE found[16];
             CK_ULONG count = 0;
             if (rv == CKR_OK) rv = p11->C_FindObjects(state->session, found, 16, &count);
             const CK_RV finished = p11->C_FindObjectsFinal(state->session);
             return rv == CKR_OK ? finished : rv;
         }},
        {"C_Logout", [p11, state] { return p11->C_Logout(state->session); }},
        {"C_CloseSession", [p11, state] { return p11->C_CloseSession(state->session); }},
        {"C_Finalize", [p11] { return p11->C_Finalize(nullptr); }},
    };
}

struct SkfState {
    char name[256] = {};
    DEVHANDLE device = nullptr;
    char application[256] = {};
    HAPPLICATION opened = nullptr;
    HCONTAINER container = nullptr;
};

// Lists the key, connects, opens its application and logs the user in.
Calls SkfLoginCalls(const LoadedModule& gm, const std::shared_ptr<SkfState>& state) {
    return {
        {"SKF_EnumDev",
         [&gm, state]() -> unsigned long {
             ULONG size = sizeof state->name;
             const ULONG rv = LIBRARY_CALL(gm, SKF_EnumDev)(TRUE, state->name, &size);
             // A key is known by its own short name, never by its node's path.
             if (rv == SAR_OK && (state->name[0] == '\0' || state->name[0] == '/'))
                 return kNothingInIt;
             return rv;
         }},
        {"SKF_ConnectDev",
         [&gm, state] { return LIBRARY_CALL(gm, SKF_ConnectDev)(state->name, &state->device); }},
        {"SKF_GetDevInfo",
         [&gm, state] {
             DEVINFO info{};
             return LIBRARY_CALL(gm, SKF_GetDevInfo)(state->device, &info);
         }},
        {"SKF_EnumApplication",
         [&gm, state]() -> unsigned long {
             ULONG size = sizeof state->application;
             const ULONG rv =
                 LIBRARY_CALL(gm, SKF_EnumApplication)(state->device, state->application, &size);
             return rv == SAR_OK && state->application[0] == '\0' ? kNothingInIt : rv;
         }},
        {"SKF_OpenApplication",
         [&gm, state] {
             return LIBRARY_CALL(gm, SKF_OpenApplication)(state->device, state->application,
                                                          &state->opened);
         }},
        {"SKF_VerifyPIN",
         [&gm, state] {
             std::string pin = kUserPin;
             ULONG retries = 0;
             return LIBRARY_CALL(gm, SKF_VerifyPIN)(state->opened, USER_TYPE, pin.data(), &retries);
         }},
    };
}

// Closes the application and the connection.
Calls SkfClosingCalls(const LoadedModule& gm, const std::shared_ptr<SkfState>& state) {
    return {
        {"SKF_CloseApplication",
         [&gm, state] { return LIBRARY_CALL(gm, SKF_CloseApplication)(state->opened); }},
        {"SKF_DisConnectDev",
         [&gm, state] { return LIBRARY_CALL(gm, SKF_DisConnectDev)(state->device); }},
    };
}

Calls Joined(std::initializer_list<Calls> parts) {
    Calls joined;
    for (const Calls& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Logs in, opens the container, reads its public key and finishes.
Calls SkfCalls(const LoadedModule& gm) {
    auto state = std::make_shared<SkfState>();
    return Joined(
        {SkfLoginCalls(gm, state),
         {
             {"SKF_OpenContainer",
              [&gm, state] {
                  return LIBRARY_CALL(gm, SKF_OpenContainer)(
                      state->opened, const_cast<LPSTR>(kContainer), &state->container);
              }},
             {"SKF_ExportPublicKey",
              [&gm, state] {
                  ECCPUBLICKEYBLOB blob{};
                  ULONG length = sizeof blob;
                  return LIBRARY_CALL(gm, SKF_ExportPublicKey)(
                      state->container, TRUE, reinterpret_cast<BYTE*>(&blob), &length);
              }},
             {"SKF_CloseContainer",
              [&gm, state] { return LIBRARY_CALL(gm, SKF_CloseContainer)(state->container); }},
         },
         SkfClosingCalls(gm, state)});
}

// Logs in, deletes the container and finishes.
Calls SkfDeletionCalls(const LoadedModule& gm) {
    auto state = std::make_shared<SkfState>();
    return Joined({SkfLoginCalls(gm, state),
                   {{"SKF_DeleteContainer",
                     [&gm, state] {
                         return LIBRARY_CALL(gm, SKF_DeleteContainer)(
                             state->opened, const_cast<LPSTR>(kContainer));
                     }}},
                   SkfClosingCalls(gm, state)});
}

// What a fresh login finds of the container: listed, and signing.
struct ContainerFound {
    bool listed;
    bool signs;
};

ContainerFound LookForTheContainer(const LoadedModule& gm) {
    ContainerFound found{false, false};
    auto state = std::make_shared<SkfState>();
    for (const auto& [name, call] : SkfLoginCalls(gm, state))
        if (call() != SAR_OK) return found;
    char names[512] = {};
    ULONG size = sizeof names;
    if (LIBRARY_CALL(gm, SKF_EnumContainer)(state->opened, names, &size) != SAR_OK) return found;
    for (const char* name = names; *name; name += std::strlen(name) + 1)
        found.listed = found.listed || std::strcmp(name, kContainer) == 0;
    if (!found.listed ||
        LIBRARY_CALL(gm, SKF_OpenContainer)(state->opened, const_cast<LPSTR>(kContainer),
                                            &state->container) != SAR_OK)
        return found;
    BYTE digest[32] = {1, 2, 3};
    ECCSIGNATUREBLOB signature{};
    found.signs = LIBRARY_CALL(gm, SKF_ECCSignData)(state->container, digest, sizeof digest,
                                                    &signature) == SAR_OK;
    LIBRARY_CALL(gm, SKF_CloseContainer)(state->container);
    for (const auto& [name, call] : SkfClosingCalls(gm, state)) call();
    return found;
}

enum class Library { Pkcs11, Skf };

struct LevelCase {
    const char* name;
    Library library;
    bool otherUser;  // else root, whose object folder went with the last /dev/shm
};

const LevelCase kLevelCases[] = {
    {"Pkcs11FreshUser", Library::Pkcs11, true},
    {"Pkcs11Root", Library::Pkcs11, false},
    {"SkfFreshUser", Library::Skf, true},
    {"SkfRoot", Library::Skf, false},
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class ServedKeyNearlyFullSharedMemory : public FormattedKeys,
                                        public testing::WithParamInterface<LevelCase> {
protected:
    KeyNode Node() const override { return KeyNode::ModeShared; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, "Full", NodeOptions(Node()));
        ASSERT_TRUE(m_otherUser.MakeFolders(Folder()));
        ASSERT_EQ(MakeContainer(), 0);
    }

    // What a program of the case's user got at a /dev/shm of its own with pagesLeft pages
    // free; nothing reported when the program or its surroundings failed.
    LevelReport RunAtLevel(std::size_t pagesLeft) {
        const LevelCase& c = GetParam();
        const auto report = RunInChild<LevelReport>([&] {
            LevelReport failed{};
            if (!Isolate() || !MountSmallSharedMemory()) return failed;
            const int filler = FillSharedMemory(pagesLeft);
            if (filler < 0) return failed;
            const auto called = RunInChild<LevelReport>([&] {
                if (c.otherUser && !m_otherUser.Become()) return failed;
                LoadedModule library(c.library == Library::Pkcs11 ? QXK_P11_MODULE
                                                                  : QXK_GM_LIBRARY);
                if (!library.Loaded()) return failed;
                return RunCalls(c.library == Library::Pkcs11 ? Pkcs11Calls(library.Functions())
                                                             : SkfCalls(library),
                                filler);
            });
            if (!called) return failed;
            LevelReport found = *called;
            found.halfMadeObjects = HalfMadeObjects();
            return found;
        });
        return report.value_or(LevelReport{});
    }

    bool Isolate() {
        return IsolateUserObjects(Folder(),
                                  {{0, "/root"}, {OtherUser::kUid, m_otherUser.Folder()}});
    }

    // The container whose public key the SKF calls read, made with room to spare.
    int MakeContainer() {
        ChildProcess maker([&] {
            if (!Isolate() || !MountSmallSharedMemory()) return 1;
            LoadedModule gm(QXK_GM_LIBRARY);
            char name[256] = {};
            ULONG size = sizeof name;
            DEVHANDLE device = nullptr;
            char application[256] = {};
            ULONG applicationSize = sizeof application;
            HAPPLICATION opened = nullptr;
            std::string pin = kUserPin;
            ULONG retries = 0;
            HCONTAINER container = nullptr;
            ECCPUBLICKEYBLOB blob{};
            const bool made =
                gm.Loaded() && LIBRARY_CALL(gm, SKF_EnumDev)(TRUE, name, &size) == SAR_OK &&
                LIBRARY_CALL(gm, SKF_ConnectDev)(name, &device) == SAR_OK &&
                LIBRARY_CALL(gm, SKF_EnumApplication)(device, application, &applicationSize) ==
                    SAR_OK &&
                LIBRARY_CALL(gm, SKF_OpenApplication)(device, application, &opened) == SAR_OK &&
                LIBRARY_CALL(gm, SKF_VerifyPIN)(opened, USER_TYPE, pin.data(), &retries) ==
                    SAR_OK &&
                LIBRARY_CALL(gm, SKF_CreateContainer)(opened, const_cast<LPSTR>(kContainer),
                                                      &container) == SAR_OK &&
                LIBRARY_CALL(gm, SKF_GenECCKeyPair)(container, SGD_SM2_1, &blob) == SAR_OK;
            return made ? 0 : 2;
        });
        return maker.Wait();
    }

    OtherUser m_otherUser;
};

}  // namespace

// Level by level, from a full /dev/shm up to one with room for every object the calls make:
// each call that fails answers the memory code and works once room is freed, and so do the
// calls after it.
TEST_P(ServedKeyNearlyFullSharedMemory, EveryLevelAnswersTheMemoryCodeUntilRoomIsFreed) {
    const unsigned long memoryCode =
        GetParam().library == Library::Pkcs11 ? CKR_HOST_MEMORY : SAR_MEMORYERR;
    const auto nameOf = [](const char* call) { return call ? call : "none"; };
    bool everyCallWorked = false;
    for (std::size_t pages = 0; pages <= kMostPagesLeft && !everyCallWorked; ++pages) {
        SCOPED_TRACE(testing::Message() << pages << " pages left");
        const LevelReport report = RunAtLevel(pages);
        ASSERT_TRUE(report.reported) << "the program ended without a report (a signal?)";
        everyCallWorked = !report.failedCall;
        if (!everyCallWorked) {
            EXPECT_EQ(report.failure, memoryCode) << nameOf(report.failedCall);
            EXPECT_EQ(report.retried, 0u) << nameOf(report.failedCall) << " once room was freed";
            EXPECT_EQ(report.laterCall, nullptr)
                << nameOf(report.laterCall) << " answered " << std::hex << report.later;
        }
        EXPECT_EQ(report.halfMadeObjects, 0);
        if (HasFailure()) return;
    }
    EXPECT_TRUE(everyCallWorked) << "no level up to " << kMostPagesLeft << " pages had room";
}

INSTANTIATE_TEST_SUITE_P(Callers, ServedKeyNearlyFullSharedMemory, testing::ValuesIn(kLevelCases),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                             return info.param.name;
                         });

namespace {

// What a deletion's program got at one level, and what a fresh login found once room was freed.
struct DeletionReport {
    bool reported;
    const char* failedCall;  // the first call that did not succeed; null when none
    unsigned long failure;   // its answer
    ContainerFound after;
    int halfMadeObjects;
};

class ServedKeyNearlyFullDeletion : public ServedKeyNearlyFullSharedMemory {
protected:
    DeletionReport DeleteAtLevel(std::size_t pagesLeft) {
        const bool otherUser = GetParam().otherUser;
        const auto report = RunInChild<DeletionReport>([&] {
            DeletionReport failed{};
            if (!Isolate() || !MountSmallSharedMemory()) return failed;
            const int filler = FillSharedMemory(pagesLeft);
            if (filler < 0) return failed;
            const auto called = RunInChild<DeletionReport>([&] {
                if (otherUser && !m_otherUser.Become()) return failed;
                LoadedModule gm(QXK_GM_LIBRARY);
                if (!gm.Loaded()) return failed;
                DeletionReport found{true, nullptr, 0, {}, 0};
                for (const auto& [name, call] : SkfDeletionCalls(gm)) {
                    found.failure = call();
                    if (found.failure == 0) continue;
                    found.failedCall = name;
                    break;
                }
                if (!FreeSharedMemory(filler)) return failed;
                found.after = LookForTheContainer(gm);
                return found;
            });
            if (!called) return failed;
            DeletionReport found = *called;
            found.halfMadeObjects = HalfMadeObjects();
            return found;
        });
        return report.value_or(DeletionReport{});
    }
};

}  // namespace

// Level by level, until a deletion goes through: a deletion that answers success has taken
// the container away, and one that fails has left it listed and signing, so that the program
// can try again once room is freed.
TEST_P(ServedKeyNearlyFullDeletion, ADeletionIsWholeOrLeavesTheContainerAsItWas) {
    const auto nameOf = [](const char* call) { return call ? call : "none"; };
    bool deleted = false;
    for (std::size_t pages = 0; pages <= kMostPagesLeft && !deleted; ++pages) {
        SCOPED_TRACE(testing::Message() << pages << " pages left");
        const DeletionReport report = DeleteAtLevel(pages);
        ASSERT_TRUE(report.reported) << "the program ended without a report (a signal?)";
        deleted = !report.failedCall;
        if (!deleted) {
            EXPECT_EQ(report.failure, static_cast<unsigned long>(SAR_MEMORYERR))
                << nameOf(report.failedCall);
        }
        EXPECT_EQ(report.after.listed, !deleted) << nameOf(report.failedCall);
        EXPECT_EQ(report.after.signs, !deleted) << nameOf(report.failedCall);
        EXPECT_EQ(report.halfMadeObjects, 0);
        if (HasFailure()) return;
    }
    EXPECT_TRUE(deleted) << "no level up to " << kMostPagesLeft << " pages had room";
}

INSTANTIATE_TEST_SUITE_P(Callers, ServedKeyNearlyFullDeletion,
                         testing::Values(kLevelCases[2], kLevelCases[3]),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                             return info.param.name;
                         });
