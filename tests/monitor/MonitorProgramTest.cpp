// The built device monitor, offscreen, copied beside its configuration and a stand-in
// certificate manager that records its arguments, over virtual keys formatted for PKCS#11
// and served as /dev/hidrawN, with the certificate stores under a temporary root. Needs a
// private namespace; the tests are skipped without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/MonitorProcess.h"
#include "monitor/MonitorProgram.h"
#include "pkcs11/FormattedKeys.h"
#include "platform/Broadcast.h"
#include "platform/CertCache.h"
#include "platform/CertStore.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;

class MonitorProgram : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        fs::create_directory(ProgramFolder());
        fs::copy_file(QXK_MONITOR_PROGRAM, Program());
        const std::string stub = ProgramFolder() + "/QXKManager";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << ManagerRecord() << "'\n";
        fs::permissions(stub, fs::perms::owner_all);
    }

    std::string ProgramFolder() const { return Folder() + "/program"; }
    std::string Program() const { return ProgramFolder() + "/QXDeviceMonitor"; }
    std::string ManagerRecord() const { return Folder() + "/manager-arguments"; }
    void WriteType(int type) const {
        std::ofstream(ProgramFolder() + "/" + kMonitorConfigFile)
            << "[DevMonConfig]\nType=" << type << "\n";
    }
    std::string ManagerArguments() const {
        std::ifstream record(ManagerRecord());
        std::stringstream text;
        text << record.rdbuf();
        return text.str();
    }
    static bool InstanceRuns() {
        return CBroadcastChannel::SendCopyData(kMonitorInstanceName, 0, "", 0) !=
               QXR_FILE_NOT_EXIST;
    }
    static std::vector<CertStoreEntry> Store(const char* name) {
        CCertStore store;
        std::vector<CertStoreEntry> entries;
        if (CCertStore::Open(name, &store) == 0) store.Enum(&entries);
        return entries;
    }

    ScopedCertRoot m_certRoot;
    ScopedVariable m_broadcastRoot{"QXK_BROADCAST_ROOT", Folder()};
    ScopedVariable m_platform{"QT_QPA_PLATFORM", "offscreen"};
};

TEST_F(MonitorProgram, SecondStartEndsAtOnceAndStopSignalsEndTheFirstCleanly) {
    WriteType(1);
    for (int signal : {SIGTERM, SIGINT}) {
        MonitorProcess first(Program(), {});
        ASSERT_TRUE(Eventually([&] { return InstanceRuns() || !first.Running(); }));
        ASSERT_TRUE(first.Running());

        MonitorProcess second(Program(), {});
        EXPECT_EQ(second.WaitForExit(), 0);
        MonitorProcess uninstall(Program(), {"-U"});
        EXPECT_EQ(uninstall.WaitForExit(), 0);
        EXPECT_TRUE(first.Running());

        first.Signal(signal);
        EXPECT_EQ(first.WaitForExit(), 0) << signal;
        EXPECT_FALSE(InstanceRuns());
    }
}

}  // namespace
