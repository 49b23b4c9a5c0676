// The built device monitor, offscreen, copied beside its configuration and a stand-in
// certificate manager that records its arguments, over virtual keys formatted for PKCS#11
// and served as /dev/hidrawN, with the certificate stores under a temporary root. Needs a
// private namespace; the tests are skipped without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/MonitorProcess.h"
#include "monitor/MonitorProgram.h"
#include "pkcs11/FormattedKeys.h"
#include "platform/Broadcast.h"
#include "platform/CertCache.h"
#include "platform/CertStore.h"
#include "platform/CertX509.h"
#include "platform/Certificate.h"
#include "support/FullSharedMemory.h"
#include "support/RegisteredCertificates.h"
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
    // pkcs11-tool logged in to the key; what the module registers itself goes elsewhere, so
    // the stores seen here are the monitor's.
    std::string Pkcs11Tool() const {
        fs::create_directories(Folder() + "/module-certs");
        return "QXK_CERT_ROOT='" + Folder() + "/module-certs' " + HostPrefix() +
               "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " + kUserPin;
    }
    // An RSA pair made on the key with ID 10 and a certificate of its public key beside it.
    void WriteCertifiedPair(const std::string& commonName, TestCert* user) const {
        const std::string tool = Pkcs11Tool();
        const Output pair = Run(tool + " --keypairgen --key-type rsa:1024 --id 10 --label user");
        ASSERT_EQ(pair.status, 0) << pair.text;
        const std::string publicFile = Folder() + "/public.der";
        const Output read =
            Run(tool + " --read-object --type pubkey --id 10 --output-file " + publicFile);
        ASSERT_EQ(read.status, 0) << read.text;
        std::ifstream in(publicFile, std::ios::binary);
        const std::vector<std::uint8_t> publicKey((std::istreambuf_iterator<char>(in)), {});
        const unsigned char* cursor = publicKey.data();
        const TestKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())),
                          EVP_PKEY_free);
        ASSERT_TRUE(key);
        const TestCert root =
            MakeTestCert({.subject = {{"CN", "Monitor Root"}}, .authority = true});
        *user = MakeTestCert({.subject = {{"CN", commonName}}}, &root, key);
        const std::string certFile = Folder() + "/user.der";
        std::ofstream(certFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(user->der.data()),
                   static_cast<std::streamsize>(user->der.size()));
        const Output cert = Run(tool + " --write-object " + certFile + " --type cert --id 10");
        ASSERT_EQ(cert.status, 0) << cert.text;
    }
    // Written to the key with ID 99, it is registered in "ROOT".
    void WriteAuthorityCertificate(const TestCert& certificate) const {
        const std::string file = Folder() + "/root.der";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(certificate.der.data()),
                   static_cast<std::streamsize>(certificate.der.size()));
        const Output written =
            Run(Pkcs11Tool() + " --write-object " + file + " --type cert --id 99 --label root");
        ASSERT_EQ(written.status, 0) << written.text;
    }
    // The error lines of the logs of the monitor and of the programs beside it, written at
    // their default level.
    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> errorLines;
        std::error_code error;
        const fs::path folder = Folder() + "/tmp/QXK40652Log-" + std::to_string(::geteuid());
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            std::ifstream log(entry.path());
            for (std::string line; std::getline(log, line);)
                if (line.find(" ERR ") != std::string::npos)
                    errorLines.push_back(entry.path().filename().string() + ": " + line);
        }
        return errorLines;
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

TEST_F(MonitorProgram, KeysCertificatesFollowTheKeyAndLeadToThePinChange) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Monitor"));
    TestCert user;
    ASSERT_NO_FATAL_FAILURE(WriteCertifiedPair("Monitor User", &user));
    WriteType(0);

    fs::path cacheFolder;
    ASSERT_EQ(GetCertCacheFolder(&cacheFolder), QXR_OK);
    const auto cacheFiles = [&] {
        std::vector<fs::path> files;
        // A cache file keeps its certificates' classes in a file beside it.
        for (const auto& entry : fs::directory_iterator(cacheFolder)) {
            if (entry.path().extension() != ".class") files.push_back(entry.path());
        }
        return files;
    };

    MonitorProcess monitor(Program(), {});
    // The cache file is written after the stores.
    ASSERT_TRUE(Eventually([&] { return !cacheFiles().empty() || !monitor.Running(); }));
    ASSERT_TRUE(monitor.Running());
    for (const char* name : {"MY", "TARNEQ"}) {
        const auto entries = Store(name);
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].der, user.der);
        ASSERT_TRUE(entries[0].keyProvInfo);
        EXPECT_EQ(entries[0].keyProvInfo->providerName, "Tavrimon QXK40652 CSP V1.0");
        EXPECT_THAT(entries[0].keyProvInfo->containerName, testing::StartsWith("\\\\@1\\"));
    }
    const std::vector<fs::path> cached = cacheFiles();
    ASSERT_EQ(cached.size(), 1u);
    const std::string cacheName = cached[0].filename().string();
    const std::string serial = cacheName.substr(13, cacheName.size() - 13 - 6);

    // Found at the start, not on arrival: the PIN change waits for an arrival.
    EXPECT_EQ(ManagerArguments(), "");
    m_keys[0].Stop();
    // The cache file goes before the stores are cleared.
    EXPECT_TRUE(Eventually(
        [&] { return Store("MY").empty() && Store("TARNEQ").empty() && !fs::exists(cached[0]); }));

    std::string fault;
    ASSERT_TRUE(m_keys[0].Start(QXK_VIRTUALKEY_PROGRAM, Folder() + "/key0.state", "/dev/hidraw0",
                                {}, &fault))
        << fault;
    EXPECT_TRUE(Eventually([&] { return Store("MY").size() == 1; }));
    EXPECT_TRUE(Eventually([&] { return !ManagerArguments().empty(); }));
    EXPECT_EQ(ManagerArguments(), "/changepin:" + serial + "\n");

    CCertStore store;
    ASSERT_EQ(CCertStore::Open("MY", &store), 0);
    std::vector<CertStoreEntry> entries;
    store.Enum(&entries);
    ASSERT_EQ(entries.size(), 1u);
    X509CertInfo info;
    ASSERT_EQ(DecodeX509Certificate(entries[0].der.data(), entries[0].der.size(), &info), QXR_OK);
    ASSERT_EQ(store.Delete(info.thumbprint), 0);
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
    EXPECT_TRUE(Eventually([&] { return Store("MY").size() == 1; }));

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);
}

// An authority's certificate written to the key through PKCS#11 is registered in "ROOT", and
// leaves it when it is deleted from the key, while the monitor runs.
TEST_F(MonitorProgram, AuthorityCertificatesWrittenAndDeletedOnTheKeyFollowItInTheRootStore) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Authority"));
    WriteType(1);
    MonitorProcess monitor(Program(), {});
    ASSERT_TRUE(Eventually([&] { return InstanceRuns() || !monitor.Running(); }));
    ASSERT_TRUE(monitor.Running());
    ASSERT_TRUE(Store("ROOT").empty());

    const std::string tool = Pkcs11Tool();
    const TestCert root = MakeTestCert({.subject = {{"CN", "Key Root"}}, .authority = true});
    ASSERT_NO_FATAL_FAILURE(WriteAuthorityCertificate(root));
    EXPECT_TRUE(Eventually([&] { return Store("ROOT").size() == 1; }));
    const auto entries = Store("ROOT");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].der, root.der);

    const Output deleted = Run(tool + " --delete-object --type cert --id 99");
    ASSERT_EQ(deleted.status, 0) << deleted.text;
    EXPECT_TRUE(Eventually([&] { return Store("ROOT").empty(); }));

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);
}

// Another program makes an application and deletes it, then makes and deletes containers
// for 20 s: the certificate of a pair that stays on the key is in "MY" in every sample, as
// every broadcast of theirs has the monitor scan the key.
TEST_F(MonitorProgram, ACertificateStillOnTheKeyStaysRegisteredWhileAnotherProgramChangesIt) {
    constexpr int kChurnSeconds = 20;
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Churn"));
    TestCert user;
    ASSERT_NO_FATAL_FAILURE(WriteCertifiedPair("Kept User", &user));
    const TestCert root = MakeTestCert({.subject = {{"CN", "Churned Root"}}, .authority = true});
    unsigned char* subject = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(root.x509.get()), &subject);
    ASSERT_GT(subjectLength, 0);
    std::ofstream(Folder() + "/churned.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(root.der.data()),
               static_cast<std::streamsize>(root.der.size()));
    std::ofstream(Folder() + "/churned.subject", std::ios::binary)
        .write(reinterpret_cast<const char*>(subject), subjectLength);
    OPENSSL_free(subject);
    const std::string script = Folder() + "/application-and-containers.py";
    std::ofstream(script)
        << "import ctypes, sys, time, PyKCS11\n"
           "skf = ctypes.CDLL(sys.argv[1])\n"
           "handle, text, number = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32\n"
           "for name, arguments in [\n"
           "        ('SKF_ConnectDev', [text, ctypes.POINTER(handle)]),\n"
           "        ('SKF_CreateApplication', [handle, text, text, number, text, number,\n"
           "                                   number, ctypes.POINTER(handle)]),\n"
           "        ('SKF_CloseApplication', [handle]),\n"
           "        ('SKF_DeleteApplication', [handle, text]),\n"
           "        ('SKF_DisConnectDev', [handle])]:\n"
           "    getattr(skf, name).argtypes = arguments\n"
           "    getattr(skf, name).restype = number\n"
           "device, application = handle(), handle()\n"
           "assert skf.SKF_ConnectDev(b'/dev/hidraw0', ctypes.byref(device)) == 0\n"
           "assert skf.SKF_CreateApplication(device, b'churn', b'SO-12345', 10, b'CHURN-246',\n"
           "    10, 0xFF, ctypes.byref(application)) == 0\n"
           "skf.SKF_CloseApplication(application)\n"
           "assert skf.SKF_DeleteApplication(device, b'churn') == 0\n"
           "skf.SKF_DisConnectDev(device)\n"
           "lib = PyKCS11.PyKCS11Lib()\n"
           "lib.load(sys.argv[2])\n"
           "session = lib.openSession(lib.getSlotList(tokenPresent=True)[0],\n"
           "    PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
           "session.login(sys.argv[3])\n"
           "der, subject = open(sys.argv[5], 'rb').read(), open(sys.argv[6], 'rb').read()\n"
           "end = time.monotonic() + float(sys.argv[4])\n"
           "while time.monotonic() < end:\n"
           "    session.destroyObject(session.createObject([\n"
           "        (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),\n"
           "        (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),\n"
           "        (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),\n"
           "        (PyKCS11.CKA_ID, (0x90,)),\n"
           "        (PyKCS11.CKA_LABEL, 'churned'),\n"
           "        (PyKCS11.CKA_SUBJECT, subject),\n"
           "        (PyKCS11.CKA_VALUE, der)]))\n";
    WriteType(1);
    MonitorProcess monitor(Program(), {});
    const auto registered = [&] {
        const auto certificates = StoreCertificates("MY");
        return std::find(certificates.begin(), certificates.end(), user.der) != certificates.end();
    };
    ASSERT_TRUE(Eventually([&] { return registered() || !monitor.Running(); }));
    ASSERT_TRUE(monitor.Running());

    fs::create_directories(Folder() + "/module-certs");
    MonitorProcess other(
        "/bin/sh",
        {"-c", "QXK_CERT_ROOT='" + Folder() + "/module-certs' " + HostPrefix() +
                   "exec /usr/bin/python3 " + script + " '" + QXK_GM_LIBRARY + "' '" +
                   QXK_P11_MODULE + "' " + kUserPin + " " + std::to_string(kChurnSeconds) + " " +
                   Folder() + "/churned.der " + Folder() + "/churned.subject"});
    int samples = 0;
    int missing = 0;
    while (other.Running()) {
        ++samples;
        missing += registered() ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(other.WaitForExit(), 0);
    EXPECT_GT(samples, 100);
    EXPECT_EQ(missing, 0) << "of " << samples << " samples";
    EXPECT_TRUE(registered());

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);
}

// Another program writes authority certificates to the key and deletes them again, round
// after round, while the monitor registers what each change leaves: a container or a
// certificate that left the key between the monitor's listing and its reading is no fault,
// so the monitor's log, at its default level, has no error line.
TEST_F(MonitorProgram, ContainersAnotherProgramDeletesWriteNoErrorLine) {
    constexpr int kRounds = 25;
    constexpr int kCertificates = 4;
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Deleting"));
    WriteType(1);
    const std::string script = Folder() + "/write-and-delete.py";
    std::ofstream(script) << "import sys, PyKCS11\n"
                             "lib = PyKCS11.PyKCS11Lib()\n"
                             "lib.load(sys.argv[1])\n"
                             "session = lib.openSession(lib.getSlotList(tokenPresent=True)[0],\n"
                             "    PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
                             "session.login(sys.argv[2])\n"
                             "files = [open(f, 'rb').read() for f in sys.argv[4:]]\n"
                             "certificates = list(zip(files[0::2], files[1::2]))\n"
                             "for _ in range(int(sys.argv[3])):\n"
                             "    made = [session.createObject([\n"
                             "        (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),\n"
                             "        (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),\n"
                             "        (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),\n"
                             "        (PyKCS11.CKA_ID, (0x90 + i,)),\n"
                             "        (PyKCS11.CKA_LABEL, 'root %d' % i),\n"
                             "        (PyKCS11.CKA_SUBJECT, subject),\n"
                             "        (PyKCS11.CKA_VALUE, der)])\n"
                             "        for i, (der, subject) in enumerate(certificates)]\n"
                             "    for certificate in made:\n"
                             "        session.destroyObject(certificate)\n";
    std::string files;
    for (int i = 0; i < kCertificates; ++i) {
        const TestCert root = MakeTestCert(
            {.subject = {{"CN", "Deleted Root " + std::to_string(i)}}, .authority = true});
        unsigned char* subject = nullptr;
        const int subjectLength = i2d_X509_NAME(X509_get_subject_name(root.x509.get()), &subject);
        ASSERT_GT(subjectLength, 0);
        const std::string file = Folder() + "/root" + std::to_string(i);
        std::ofstream(file + ".der", std::ios::binary)
            .write(reinterpret_cast<const char*>(root.der.data()),
                   static_cast<std::streamsize>(root.der.size()));
        std::ofstream(file + ".subject", std::ios::binary)
            .write(reinterpret_cast<const char*>(subject), subjectLength);
        OPENSSL_free(subject);
        files += " " + file + ".der " + file + ".subject";
    }
    MonitorProcess monitor(Program(), {});
    ASSERT_TRUE(Eventually([&] { return InstanceRuns() || !monitor.Running(); }));
    ASSERT_TRUE(monitor.Running());

    fs::create_directories(Folder() + "/module-certs");
    const Output ran = Run("QXK_CERT_ROOT='" + Folder() + "/module-certs' " + HostPrefix() +
                           "/usr/bin/python3 " + script + " '" + QXK_P11_MODULE + "' " + kUserPin +
                           " " + std::to_string(kRounds) + files);
    ASSERT_EQ(ran.status, 0) << ran.text;
    EXPECT_TRUE(Eventually([&] { return Store("ROOT").empty(); }));
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);

    EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
}

// With /dev/shm full, the monitor says so and ends, giving up its name: the start after room
// was freed runs, registers the key's certificates and asks for the PIN change on arrival.
TEST_F(MonitorProgram, AStartWithoutRoomEndsSoThatTheNextStartListsTheKey) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, "Room"));
    ASSERT_NO_FATAL_FAILURE(WriteAuthorityCertificate(
        MakeTestCert({.subject = {{"CN", "Room Root"}}, .authority = true})));
    WriteType(0);
    const ScopedFullSharedMemory sharedMemory;
    ASSERT_TRUE(sharedMemory.Full());

    MonitorProcess failed(Program(), {});
    EXPECT_EQ(failed.WaitForExit(), 1);
    EXPECT_FALSE(InstanceRuns());
    EXPECT_TRUE(Store("ROOT").empty());

    ASSERT_TRUE(sharedMemory.Free());
    MonitorProcess monitor(Program(), {});
    // Its listener is added before the present keys are registered.
    EXPECT_TRUE(Eventually([&] { return Store("ROOT").size() == 1 || !monitor.Running(); }));
    ASSERT_TRUE(monitor.Running());
    m_keys[0].Stop();
    std::string fault;
    ASSERT_TRUE(m_keys[0].Start(QXK_VIRTUALKEY_PROGRAM, Folder() + "/key0.state", "/dev/hidraw0",
                                {}, &fault))
        << fault;
    EXPECT_TRUE(Eventually([&] { return !ManagerArguments().empty(); }));
    EXPECT_THAT(ManagerArguments(), testing::StartsWith("/changepin:"));

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);
}

// An X11 server with a system tray: the icon goes into the tray, leaves with it, and comes
// back by itself when a tray starts again.
class MonitorTrayHost : public MonitorProgram {
protected:
    void SetUp() override {
        MonitorProgram::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {kXvfb, kTray, "/usr/bin/xwininfo"})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // An X server resets as its last client leaves and cuts off a client that connects
        // meanwhile; every look at the window tree is a client that comes and goes, so the
        // server keeps serving between clients.
        m_xvfb = std::make_unique<MonitorProcess>(
            kXvfb, std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-nolisten",
                                            "tcp", "-noreset", "-screen", "0", "640x480x24"});
        ::close(fds[1]);
        std::string display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
        m_display = std::make_unique<ScopedVariable>("DISPLAY", ":" + display);
        m_platformXcb = std::make_unique<ScopedVariable>("QT_QPA_PLATFORM", "xcb");
        // On X11 Qt reaches the session bus through libdbus, which keeps a buffer to the
        // end: not the monitor's leak.
        const std::string suppressions = Folder() + "/lsan.supp";
        std::ofstream(suppressions) << "leak:libdbus-1.so\n";
        m_leakSuppressions =
            std::make_unique<ScopedVariable>("LSAN_OPTIONS", "suppressions=" + suppressions);
    }

    // Xvfb ends by its own sequence, which removes its lock file.
    void TearDown() override {
        if (m_xvfb) {
            m_xvfb->Signal(SIGTERM);
            m_xvfb->WaitForExit();
        }
        MonitorProgram::TearDown();
    }

    // The tray's SIGTERM handler only sets a flag that its event loop reads before it waits for
    // the next X event: a signal that comes just before that wait is seen at the next event,
    // which may never come. So the tray is told again until it ends. Answers its exit code.
    static std::optional<int> EndTray(MonitorProcess& tray) {
        Eventually([&] {
            tray.Signal(SIGTERM);
            return !tray.Running();
        });
        return tray.WaitForExit();
    }

    // The icon's window is in the tray window's subtree, which xwininfo indents below it.
    static bool IconInTray() {
        std::istringstream tree(Run("/usr/bin/xwininfo -root -tree").text);
        std::size_t trayIndent = std::string::npos;
        for (std::string line; std::getline(tree, line);) {
            const std::size_t indent = line.find_first_not_of(' ');
            if (indent == std::string::npos) continue;
            if (trayIndent != std::string::npos && indent <= trayIndent)
                trayIndent = std::string::npos;
            if (line.find("\"Docker\": (") != std::string::npos)
                trayIndent = indent;
            else if (trayIndent != std::string::npos &&
                     line.find("(\"QXDeviceMonitor\" \"QXDeviceMonitor\")") != std::string::npos)
                return true;
        }
        return false;
    }

    static constexpr const char* kXvfb = "/usr/bin/Xvfb";
    static constexpr const char* kTray = "/usr/bin/wmdocker";
    std::unique_ptr<MonitorProcess> m_xvfb;
    std::unique_ptr<ScopedVariable> m_display, m_platformXcb, m_leakSuppressions;
};

TEST_F(MonitorTrayHost, IconComesBackWhenTheTrayRestarts) {
    WriteType(1);
    auto tray = std::make_unique<MonitorProcess>(kTray, std::vector<std::string>{});
    MonitorProcess monitor(Program(), {});
    ASSERT_TRUE(Eventually([&] { return IconInTray() || !monitor.Running() || !tray->Running(); }));
    ASSERT_TRUE(tray->Running()) << "the tray ended";
    ASSERT_TRUE(monitor.Running());

    EXPECT_EQ(EndTray(*tray), 0);
    EXPECT_TRUE(Eventually([] { return !IconInTray(); }));
    tray = std::make_unique<MonitorProcess>(kTray, std::vector<std::string>{});
    EXPECT_TRUE(Eventually([&] { return IconInTray() || !tray->Running(); }));
    EXPECT_TRUE(tray->Running()) << "the restarted tray ended";

    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(), 0);
}

}  // namespace
