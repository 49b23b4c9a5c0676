/*
 * Runs a pcscd of the test's own, with one vpcd reader entry, from a temporary config folder.
 * Unavailable prepares the whole process once: a network namespace with loopback up, and a tmpfs
 * over /run holding /run/pcscd. Start does not call Unavailable itself, so that namespace and /run
 * exist only if Unavailable ran first. Start writes the config, launches the daemon through
 * ServingProgram and polls PC/SC until the first slot is listed. WaitForCard then follows one
 * slot's card state through SCardGetStatusChange.
 */
#include "support/PrivatePcscd.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/PrivateNamespace.h"

namespace {

constexpr const char* kDaemon = "/usr/sbin/pcscd";
constexpr const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr DWORD kStatusWaitMs = 5000;

// A new network namespace starts with lo down. Any socket serves as the handle for the interface
// ioctls, and reading the flags first keeps the other flags when IFF_UP is added.
bool BringLoopbackUp() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool bUp = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    bUp = bUp && ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    ::close(probe);
    return bUp;
}

// pcscd's socket has a fixed place under /run.
const char* PrepareProcess() {
    // This is checked first, so nothing in the process changes when it may not mount.
    if (const char* reason = PrivateNamespaceUnavailable()) return reason;
    if (::access(kDaemon, X_OK) != 0) return "needs pcscd";
    if (::access(kDriver, R_OK) != 0) return "needs the vpcd driver (vsmartcard-vpcd)";
    // The namespace stays for the rest of the process, so the readers' TCP ports live only there.
    if (::unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp())
        return "cannot make a network namespace";
    // The new tmpfs starts empty, so creating /run/pcscd fails only if the mount itself went
    // wrong.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mkdir("/run/pcscd", 0755) != 0)
        return "cannot make a private /run";
    return nullptr;
}

}  // namespace

const char* PrivatePcscd::Unavailable() {
    // A function-local static, so PrepareProcess runs only on the first call and every later call
    // returns the same reason.
    static const char* const reason = PrepareProcess();
    return reason;
}

std::string PrivatePcscd::SlotName(int slot) const {
    // With the name "VKey", slot 0 gives "VKey 00 00"; any other slot value gives "VKey 00 01".
    return m_readerName + (slot == 0 ? " 00 00" : " 00 01");
}

bool PrivatePcscd::Start(std::string* fault) {
    // Stopping first lets a second Start replace a running daemon.
    Stop();
    {
        // Closing the stream at the end of the block flushes the file before pcscd reads it.
        std::ofstream config(m_config.Path() / "vkey");
        config << "FRIENDLYNAME \"" << m_readerName << "\"\n"
               << "DEVICENAME /dev/null:" << kFirstSlotPort << "\n"
               << "LIBPATH " << kDriver << "\n";
    }
    // pcscd prints no "serving " line, so its output is discarded and readiness is checked by
    // polling below.
    if (!m_daemon.Start({kDaemon, "--foreground", "--config", m_config.Path().string()}, false,
                        fault))
        return false;

    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // The do-while makes at least one attempt, with a 20 ms pause between tries for up to 5 s.
    do {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
            SCARD_S_SUCCESS) {
            char readers[1024];
            DWORD length = sizeof readers;
            // The reader list is a sequence of NUL-terminated names, so the comparison sees only
            // the first name, that of slot 0.
            const bool bListed =
                SCardListReaders(context, nullptr, readers, &length) == SCARD_S_SUCCESS &&
                SlotName(0) == readers;
            SCardReleaseContext(context);
            if (bListed) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    *fault = "pcscd did not list the readers";
    // A failed Start leaves no daemon running.
    Stop();
    return false;
}

void PrivatePcscd::Stop() { m_daemon.End(SIGTERM); }

bool PrivatePcscd::WaitForCard(int slot, bool bPresent) const {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    const std::string reader = SlotName(slot);
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // UNAWARE makes the first call return at once with the current state.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const DWORD wanted = bPresent ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusWaitMs);
    bool bReached = false;
    while (!bReached && std::chrono::steady_clock::now() < deadline) {
        // A timeout or an error ends the wait with the result reached so far.
        if (SCardGetStatusChange(context, kStatusWaitMs, &state, 1) != SCARD_S_SUCCESS) break;
        bReached = (state.dwEventState & wanted) != 0;
        // Dropping CHANGED makes the next call block until the state really changes again.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return bReached;
}
