// The provider shell's load: where it takes the implementation from, what it hands on,
// and what it does without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "ksp/ShellFixture.h"
#include "pkcs11/ElfExports.h"
#include "support/ChildProcess.h"

namespace {

// Logged at ERR whenever the implementation cannot be used, whether the file is absent, is not a
// library or lacks the export.
const std::string kUnusableLine = "!!!KSPShell : Load KSP Impl(libQX_CSPImpl.so) failed.!!!";
// Logged when GetKeyStorageInterface has no implementation function to pass the call on to.
const std::string kNoInterfaceLine =
    "!!!KSPShell : GetKeyStorageInterface ERROR. g_pIGetKeyStorageInterface == NULL";

}  // namespace

// The set must match exactly, so any additional defined dynamic symbol fails the case.
TEST_F(KspShellTest, ExportsOnlyTheKeyStorageInterfaceAndTheRegistration) {
    EXPECT_EQ(DefinedDynamicSymbols(QXK_KSP_SHELL),
              (std::set<std::string>{"DllRegisterServer", "DllUnregisterServer",
                                     "GetKeyStorageInterface"}));
}

// A folder name with or without a trailing slash leads to the copy in that folder, not the copy
// beside the shell. The call passes on the caller's three arguments and returns the fake's own
// status unchanged.
TEST_F(KspShellTest, TheImplementationComesFromTheFolderThatKSPImagePathNames) {
    const fs::path shell = ShellIn("shell", QXK_FAKE_CSP_IMPL);
    const fs::path folder = Folder("implementation", QXK_FAKE_CSP_IMPL);
    for (const std::string& value : {folder.string(), folder.string() + "/"}) {
        SCOPED_TRACE(value);
        SetImagePath(RegValue::String(value));
        const auto call = CallInChild(shell);
        ASSERT_TRUE(call && call->loaded);
        EXPECT_EQ(call->status, kFakeKeyStorageStatus);
        ASSERT_TRUE(call->tableWritten);
        EXPECT_TRUE(call->argumentsPassedOn);
        // The file name that dladdr reports for the returned table is compared with SameFile, so
        // differently spelled paths to the same file still match.
        EXPECT_TRUE(SameFile(call->implementation, folder / kImplementationFile))
            << call->implementation;
    }
}

// A named folder without the library gives ERROR_CALL_NOT_IMPLEMENTED and leaves the table
// untouched, even though a usable copy sits beside the shell.
TEST_F(KspShellTest, AFolderWithoutTheImplementationIsNotMadeUpForByTheShellsOwn) {
    const fs::path shell = ShellIn("shell", QXK_FAKE_CSP_IMPL);
    const fs::path folder = Folder("empty");
    SetImagePath(RegValue::String(folder.string()));
    const auto call = CallInChild(shell);
    ASSERT_TRUE(call && call->loaded);
    EXPECT_EQ(call->status, ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(call->tableWritten);
    EXPECT_TRUE(Logged(
        "WRN", "KSPShell : LoadLibraryExW " + folder.string() + "/libQX_CSPImpl.so failed."));
    EXPECT_TRUE(Logged("ERR", kUnusableLine));
    EXPECT_TRUE(Logged("ERR", kNoInterfaceLine));
}

// A missing key or value, a number or a list makes the shell warn that it could not read the
// folder and then use its own folder; the list even names a folder with a usable copy, and that
// copy is ignored. An empty string is read without a warning but also leads to the shell's own
// folder.
TEST_F(KspShellTest, WithoutAFolderTheImplementationComesFromTheShellsOwnFolder) {
    const fs::path shell = ShellIn("shell", QXK_FAKE_CSP_IMPL);
    const struct {
        const char* what;
        std::optional<RegValue> imagePath;
        bool unread;
    } cases[] = {
        {"no key", std::nullopt, true},
        {"no value", RegValue{}, true},
        {"a number", RegValue::Dword(1), true},
        {"a list", RegValue::MultiString({Folder("listed", QXK_FAKE_CSP_IMPL).string()}), true},
        {"an empty folder name", RegValue::String(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetImagePath(c.imagePath);
        // Clearing the log before each case keeps an earlier case's warning from answering this
        // case's check.
        ClearLog();
        const auto call = CallInChild(shell);
        ASSERT_TRUE(call && call->loaded);
        EXPECT_EQ(call->status, kFakeKeyStorageStatus);
        EXPECT_TRUE(SameFile(call->implementation, shell.parent_path() / kImplementationFile))
            << call->implementation;
        EXPECT_EQ(Logged("WRN", "GetCSPImplDirFromRegDir failed."), c.unread);
    }
}

// A missing file, a text file and a library without the export all fail the same way: the status,
// the untouched table and both ERR lines.
TEST_F(KspShellTest, AnUnusableImplementationLeavesTheTableAlone) {
    const fs::path missing = ShellIn("missing");
    const fs::path notALibrary = ShellIn("text");
    std::ofstream(notALibrary.parent_path() / kImplementationFile) << "not a library\n";
    const fs::path withoutExport = ShellIn("without", QXK_FAKE_CSP_IMPL_WITHOUT_EXPORT);
    for (const fs::path& shell : {missing, notALibrary, withoutExport}) {
        SCOPED_TRACE(shell);
        ClearLog();
        const auto call = CallInChild(shell);
        ASSERT_TRUE(call && call->loaded);
        EXPECT_EQ(call->status, ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_FALSE(call->tableWritten);
        EXPECT_TRUE(Logged("ERR", kUnusableLine));
        EXPECT_TRUE(Logged("ERR", kNoInterfaceLine));
    }
}

// With RTLD_NOLOAD, dlopen returns null when the implementation is not already loaded, so a null
// handle after closing the shell shows that the implementation went with it. The second round
// shows that loading again still works.
TEST_F(KspShellTest, UnloadingTheShellUnloadsTheImplementationAndALaterLoadWorksAgain) {
    const fs::path shell = ShellIn("shell", QXK_FAKE_CSP_IMPL);
    const fs::path implementation = shell.parent_path() / kImplementationFile;
    struct Rounds {
        NTSTATUS status[2];
        bool implementationGone[2];
    };
    const auto rounds = RunInChild<Rounds>([&] {
        Rounds r{};
        for (int i = 0; i < 2; ++i) {
            void* module = ::dlopen(shell.c_str(), RTLD_NOW | RTLD_LOCAL);
            r.status[i] = CallKeyStorageInterface(module).status;
            // A failed dlopen gives no handle, so dlclose is skipped in that case.
            if (module) ::dlclose(module);
            void* left = ::dlopen(implementation.c_str(), RTLD_NOW | RTLD_NOLOAD);
            r.implementationGone[i] = !left;
            if (left) ::dlclose(left);
        }
        return r;
    });
    ASSERT_TRUE(rounds);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rounds->status[i], kFakeKeyStorageStatus) << i;
        EXPECT_TRUE(rounds->implementationGone[i]) << i;
    }
}

// The child exits while the shell is still loaded, so the library's exit-time teardown runs. A
// crash there makes Wait return something other than 0, and 3 marks a failed call.
TEST_F(KspShellTest, AProcessThatExitsWithTheShellLoadedEndsCleanly) {
    const fs::path shell = ShellIn("shell", QXK_FAKE_CSP_IMPL);
    ChildProcess child([&]() -> int {
        const KeyStorageCall call = CallKeyStorageInterface(::dlopen(shell.c_str(), RTLD_NOW));
        std::exit(call.status == kFakeKeyStorageStatus ? 0 : 3);
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
}
