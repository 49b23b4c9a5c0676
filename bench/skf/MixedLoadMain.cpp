// mixedload --skf=PATH --p11=PATH,LABEL,PIN [--seconds=N] [--processes=N] [--threads=N]
// [--makers=N]: one user's programs busy on one key for N seconds (60 by default): N processes
// (4) of N threads (4) each signing through the PKCS#11 module, as many signing through the
// SKF library, and N programs (1) making RSA-2048 pairs with certificates and removing them
// again. Each side's calls are timed from before the call to its return, the SKF program's
// start (connection, login) counted as one call; prints each side's calls, failures and its
// worst call, with the machine's load.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "P11Module.h"
#include "SkfSession.h"

namespace {

using Clock = std::chrono::steady_clock;

// These are the indexes into Run::sides and names; kSides is the count of sides, three.
enum Side { kPkcs11, kSkf, kMaker, kSides };

// Each side's figures are shared by all processes and threads of that side. worstMicros holds the
// longest call seen, and firstFailure holds the first nonzero result code, with 0 meaning there
// was no failure.
struct SideFigures {
    std::atomic<long> calls{0};
    std::atomic<long> failures{0};
    std::atomic<long> worstMicros{0};
    std::atomic<unsigned long> firstFailure{0};
};

// Lives in shared memory. ready counts threads and makers that reached the start gate, started is
// opened by the parent, and stop ends every loop.
struct Run {
    std::atomic<int> ready{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    SideFigures sides[kSides];
};

// All values are kept as strings and converted with std::stoi in main; the defaults are 60 s, 4
// processes, 4 threads and 1 maker.
struct Options {
    std::string skfPath, p11Option, seconds = "60", processes = "4", threads = "4", makers = "1";
};

bool TakeOption(const char* argument, const char* name, std::string* value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return false;
    *value = argument + length;
    return true;
}

// One call's time and outcome into its side's figures; code is the call's result.
void Note(SideFigures* side, Clock::time_point begun, unsigned long code) {
    // Elapsed time runs from begun to now in whole microseconds, so it includes any wait inside
    // the call.
    const long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count();
    // Raises the maximum only if this call was longer. When compare_exchange_weak fails it reloads
    // worst, so a larger value stored by another thread also ends the loop.
    long worst = side->worstMicros.load();
    while (micros > worst && !side->worstMicros.compare_exchange_weak(worst, micros)) {
    }
    if (code == 0) {
        ++side->calls;
        return;
    }
    // The exchange from 0 succeeds only once, so only the first failure code is kept. A result of
    // 0 always counts as a success.
    unsigned long none = 0;
    side->firstFailure.compare_exchange_strong(none, code);
    ++side->failures;
}

// Registers at the gate and then polls every 5 ms. It returns when the parent opens the gate or
// stops the run.
void WaitForStart(Run* run) {
    ++run->ready;
    while (!run->started.load() && !run->stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Threads of one process, each running work until the run stops.
template <class Work>
void RunThreads(int count, Work work) {
    // Each thread runs its own copy of work, and the function returns only after every thread has
    // finished.
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
}

// C_Initialize is called once per process. Each thread opens its own user session, timed and
// counted as one call. If that open fails, the thread still reaches the gate but never signs.
int RunPkcs11Signer(const CP11Module& module, int threads, Run* run) {
    CK_FUNCTION_LIST* f = module.Functions();
    if (f->C_Initialize(nullptr) != CKR_OK) return 1;
    RunThreads(threads, [&] {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        auto begun = Clock::now();
        CK_RV rv = module.OpenUserSession(&session, &key);
        Note(&run->sides[kPkcs11], begun, rv);
        WaitForStart(run);
        // Signs 64 zero bytes with SHA-256 RSA PKCS. The 256-byte buffer holds exactly one
        // RSA-2048 signature.
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[64] = {};
        CK_BYTE out[256];
        // C_SignInit and C_Sign are timed together as one call. The loop ends at the first
        // failure, so each thread records at most one failed signature.
        while (rv == CKR_OK && !run->stop.load()) {
            CK_ULONG length = sizeof out;
            begun = Clock::now();
            rv = f->C_SignInit(session, &mechanism, key);
            if (rv == CKR_OK) rv = f->C_Sign(session, data, sizeof data, out, &length);
            Note(&run->sides[kPkcs11], begun, rv);
        }
    });
    f->C_Finalize(nullptr);
    return 0;
}

// There is one session per maker process, and the label carries the index so makers do not share a
// label. Each call times making and removing one pair.
int RunMaker(const CP11Module& module, int index, Run* run) {
    CK_FUNCTION_LIST* f = module.Functions();
    if (f->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    auto begun = Clock::now();
    CK_RV rv = module.OpenUserSession(&session, &key);
    Note(&run->sides[kMaker], begun, rv);
    WaitForStart(run);
    while (rv == CKR_OK && !run->stop.load()) {
        begun = Clock::now();
        rv = module.MakeAndRemoveCertifiedPair(session, "bench-maker" + std::to_string(index));
        Note(&run->sides[kMaker], begun, rv);
    }
    f->C_Finalize(nullptr);
    return 0;
}

// The container name "mixed<index>" keeps SKF processes apart, and the connection and login are
// timed as one call.
int RunSkfSigner(const std::string& path, const std::string& pin, int index, int threads,
                 Run* run) {
    CSkfSession skf(path, "mixed" + std::to_string(index));
    std::string fault;
    const auto begun = Clock::now();
    const bool bOpened = skf.Open(pin, &fault);
    Note(&run->sides[kSkf], begun, bOpened ? SAR_OK : SAR_FAIL);
    // On failure the process still adds its threads to ready so the parent's count of waiters is
    // reached. It exits 0, so the failure shows only in the SKF figures.
    if (!bOpened) {
        std::fprintf(stderr, "mixedload: SKF: %s\n", fault.c_str());
        run->ready += threads;
        return 0;
    }
    RunThreads(threads, [&] {
        WaitForStart(run);
        // The digest is 32 bytes: 1, 2, 3 followed by zeros.
        BYTE digest[32] = {1, 2, 3};
        ULONG result = SAR_OK;
        while (result == SAR_OK && !run->stop.load()) {
            ECCSIGNATUREBLOB signature{};
            const auto callBegun = Clock::now();
            // All threads of this process sign through the same session's container handle.
            result =
                SKF_CALL(skf, SKF_ECCSignData)(skf.Container(), digest, sizeof digest, &signature);
            Note(&run->sides[kSkf], callBegun, result);
        }
    });
    return 0;
}

// Reads the 1, 5 and 15-minute load averages, the first three fields of /proc/loadavg. If the file
// cannot be read, the three fields stay empty.
std::string LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The child runs body and leaves with its result through _exit. Because the fork happens inside
// this call, a child sees captured variables such as the loop index as they were at that moment.
template <class Body>
pid_t Start(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--skf=", &options.skfPath) &&
            !TakeOption(argv[i], "--p11=", &options.p11Option) &&
            !TakeOption(argv[i], "--seconds=", &options.seconds) &&
            !TakeOption(argv[i], "--processes=", &options.processes) &&
            !TakeOption(argv[i], "--threads=", &options.threads) &&
            !TakeOption(argv[i], "--makers=", &options.makers)) {
            std::fprintf(stderr, "mixedload: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::string& p11 = options.p11Option;
    // Path comes before the first comma, PIN after the last, and the label is everything between
    // them.
    const auto first = p11.find(','), last = p11.rfind(',');
    if (options.skfPath.empty() || first == std::string::npos || first == last) {
        std::fprintf(stderr,
                     "usage: mixedload --skf=PATH --p11=PATH,LABEL,PIN [--seconds=N] "
                     "[--processes=N] [--threads=N] [--makers=N]\n");
        return 2;
    }
    const std::string pin = p11.substr(last + 1);
    CP11Module module("PKCS#11", p11.substr(0, first), p11.substr(first + 1, last - first - 1),
                      pin);
    std::string fault;
    // Loading, finding the slot and PrepareObjects run once in the parent before any fork. The
    // children inherit the loaded module, and each calls C_Initialize itself.
    if (!module.Load(&fault) || !module.FindTokenSlot(&fault) || !module.PrepareObjects(&fault)) {
        std::fprintf(stderr, "mixedload: PKCS#11: %s\n", fault.c_str());
        return 1;
    }
    const int processes = std::stoi(options.processes), threads = std::stoi(options.threads),
              makers = std::stoi(options.makers);
    void* shared =
        ::mmap(nullptr, sizeof(Run), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    Run* run = new (shared) Run;
    std::vector<pid_t> children;
    // Each pass starts one PKCS#11 process and one SKF process, giving 2 × processes signing
    // processes.
    for (int i = 0; i < processes; ++i) {
        children.push_back(Start([&] { return RunPkcs11Signer(module, threads, run); }));
        children.push_back(
            Start([&] { return RunSkfSigner(options.skfPath, pin, i, threads, run); }));
    }
    for (int i = 0; i < makers; ++i)
        children.push_back(Start([&] { return RunMaker(module, i, run); }));
    // Every signer thread and every maker passes the gate once. With the defaults that is 2 × 4 ×
    // 4 + 1 = 33.
    const int waiters = 2 * processes * threads + makers;
    // The two-minute limit lets the run start even if some waiters never arrive.
    const auto readyBy = Clock::now() + std::chrono::minutes(2);
    while (run->ready.load() < waiters && Clock::now() < readyBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The load is read before the gate opens, so it reflects the machine before the signing
    // starts.
    const std::string loadBefore = LoadAverage();
    run->started = true;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(options.seconds)));
    run->stop = true;
    int ended = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Counts children ended by a signal or exiting nonzero; any such child makes the program
        // exit 1.
        ended += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    std::printf(
        "== %d PKCS#11 and %d SKF processes x %d threads signing, %d making RSA-2048 pairs with "
        "certificates, %s s (load %s, after %s)\n",
        processes, processes, threads, makers, options.seconds.c_str(), loadBefore.c_str(),
        LoadAverage().c_str());
    const char* names[kSides] = {"PKCS#11 C_SignInit+C_Sign", "SKF SKF_ECCSignData",
                                 "PKCS#11 pair+certificate"};
    for (int side = 0; side < kSides; ++side) {
        const SideFigures& figures = run->sides[side];
        // worstMicros is divided by 1e6 to print seconds.
        std::printf("%-26s %8ld calls %6ld failed (first 0x%08lx)  worst %8.3f s\n", names[side],
                    figures.calls.load(), figures.failures.load(), figures.firstFailure.load(),
                    static_cast<double>(figures.worstMicros.load()) / 1e6);
    }
    return ended ? 1 : 0;
}
