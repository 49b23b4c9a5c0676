// keyshare --skf=PATH --p11=PATH,LABEL,PIN [--seconds=N]: two busy processes on one key, one
// drawing random bytes from the key through the PKCS#11 module, the other through the SKF
// library (one command a call), for N seconds (5 by default) once both are ready; prints each
// side's calls and its share of the key's commands.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "P11Module.h"
#include "SkfSession.h"

namespace {

// Shared by the parent and both children: it is constructed in the shared mapping before the
// forks, so counts made in a child are visible to the parent. Index 0 of each array is the PKCS#11
// side and index 1 is the SKF side.
struct Run {
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<long> calls[2] = {0, 0};
    std::atomic<long> failures[2] = {0, 0};
};

// Matches the option name as a prefix and keeps the rest. For example, "--seconds=10" against
// "--seconds=" stores "10". A repeated option overwrites the earlier value.
bool TakeOption(const char* argument, const char* name, std::string* value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return false;
    *value = argument + length;
    return true;
}

// Each side adds itself to ready and spins until ready reaches 2, so neither side starts counting
// before the other. Then every call adds one to calls[side] on success or to failures[side] on
// failure, until stop is set.
template <class Call>
void CountUntilStopped(Run* run, int side, Call call) {
    ++run->ready;
    while (run->ready.load() < 2 && !run->stop.load()) std::this_thread::yield();
    while (!run->stop.load()) ++(call() ? run->calls : run->failures)[side];
}

// Splits PATH,LABEL,PIN at the first two commas. For "lib.so,Token,1234", first is 6 and second is
// 12, giving "lib.so", substr(7, 5) = "Token" and "1234".
int RunP11Side(const std::string& option, Run* run) {
    const auto first = option.find(','), second = option.find(',', first + 1);
    CP11Module module("PKCS#11", option.substr(0, first),
                      option.substr(first + 1, second - first - 1), option.substr(second + 1));
    std::string fault;
    if (!module.Load(&fault) || !module.FindTokenSlot(&fault)) {
        std::fprintf(stderr, "keyshare: PKCS#11: %s\n", fault.c_str());
        return 1;
    }
    CK_FUNCTION_LIST* f = module.Functions();
    CK_SESSION_HANDLE session = 0;
    // The session is never logged in; it is used only to draw random bytes.
    if (f->C_Initialize(nullptr) != CKR_OK ||
        f->C_OpenSession(module.Slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 1;
    // Each call asks for 16 bytes into the same buffer, which is overwritten every time.
    CK_BYTE random[16];
    CountUntilStopped(
        run, 0, [&] { return f->C_GenerateRandom(session, random, sizeof random) == CKR_OK; });
    f->C_Finalize(nullptr);
    return 0;
}

// The PIN comes from the --p11 option; Open connects to the first key and logs in before any
// counting.
int RunSkfSide(const std::string& path, const std::string& pin, Run* run) {
    CSkfSession skf(path);
    std::string fault;
    if (!skf.Open(pin, &fault)) {
        std::fprintf(stderr, "keyshare: SKF: %s\n", fault.c_str());
        return 1;
    }
    BYTE random[16];
    CountUntilStopped(run, 1, [&] {
        return SKF_CALL(skf, SKF_GenRandom)(skf.Device(), random, sizeof random) == SAR_OK;
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string skfPath, p11Option, seconds = "5";
    for (int i = 1; i < argc; ++i) {
        if (!TakeOption(argv[i], "--skf=", &skfPath) &&
            !TakeOption(argv[i], "--p11=", &p11Option) &&
            !TakeOption(argv[i], "--seconds=", &seconds)) {
            std::fprintf(stderr, "keyshare: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Together with the next check, this requires at least two commas: the last comma must differ
    // from the first.
    const auto last = p11Option.rfind(',');
    if (skfPath.empty() || last == std::string::npos || p11Option.find(',') == last) {
        std::fprintf(stderr, "usage: keyshare --skf=PATH --p11=PATH,LABEL,PIN [--seconds=N]\n");
        return 2;
    }
    // The mapping must exist before the forks so that both children inherit the same pages;
    // placement new then constructs the atomics in it.
    void* shared =
        ::mmap(nullptr, sizeof(Run), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    Run* run = new (shared) Run;
    pid_t children[2] = {};
    for (int side = 0; side < 2; ++side) {
        // The child runs its side and leaves through _exit with that side's status, so it never
        // returns into this loop and never forks again.
        children[side] = ::fork();
        if (children[side] == 0)
            ::_exit(side == 0 ? RunP11Side(p11Option, run)
                              : RunSkfSide(skfPath, p11Option.substr(last + 1), run));
    }
    while (run->ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The timed window opens only once both children are ready. std::stoi throws if the value is
    // not a number.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(seconds)));
    run->stop = true;
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child counts as failed if it was ended by a signal or exited nonzero.
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    // Shares are of successful calls only. For example, 300 and 100 calls print 75.0 % and 25.0 %;
    // if both sides made no calls, both print 0.0.
    const long total = run->calls[0] + run->calls[1];
    const char* names[2] = {"PKCS#11 C_GenerateRandom", "SKF SKF_GenRandom"};
    std::printf("== Two busy processes on one key for %s s, one command a call\n", seconds.c_str());
    for (int side = 0; side < 2; ++side)
        std::printf("%-26s %8ld calls %6ld failed  %5.1f %% of the key's commands\n", names[side],
                    run->calls[side].load(), run->failures[side].load(),
                    total ? 100.0 * run->calls[side] / total : 0.0);
    return failed ? 1 : 0;
}
