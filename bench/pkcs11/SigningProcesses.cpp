#include "SigningProcesses.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CommandTally.h"

namespace {

// Rounds of one, two and four processes, each signing this long: each round's rates are
// measured within seconds of each other, so that a load which comes and goes falls on every
// row alike, and the rows give the medians over the rounds.
constexpr int kRounds = 5;
constexpr auto kSigningTime = std::chrono::seconds(2);
constexpr std::array<int, 3> kProcesses = {1, 2, 4};
// Several processes sign together at this share of one process's rate at least, each
// signature costing the key its four commands; the last of a process's turn may cost one
// more.
constexpr double kRateGoal = 0.9;
constexpr double kCommandsGoal = 4;
constexpr double kCommandsSlack = 0.05;

// Each child signs from the start byte on and writes its count (negative: it failed).
struct Signer {
    pid_t pid = -1;
    int results = -1;
};

long SignUntil(const CP11Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
               std::chrono::steady_clock::time_point end) {
    CK_FUNCTION_LIST* f = module.Functions();
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[64] = {};
    CK_BYTE out[256];
    long count = 0;
    while (std::chrono::steady_clock::now() < end) {
        CK_ULONG length = sizeof out;
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK) rv = f->C_Sign(session, data, sizeof data, out, &length);
        if (rv != CKR_OK) return -1;
        ++count;
    }
    return count;
}

// The child logs in and finds its key, tells readyPipe that it is done with that, and signs
// once it has its start byte.
Signer StartSigner(const CP11Module& module, int startPipe, int readyPipe) {
    int results[2];
    if (::pipe(results) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(results[0]);
        long count = -1;
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        if (module.Functions()->C_Initialize(nullptr) == CKR_OK) {
            const bool bLoggedIn = module.OpenUserSession(&session, &key) == CKR_OK;
            const char ready = 1;
            char start = 0;
            if (::write(readyPipe, &ready, 1) == 1 && bLoggedIn &&
                ::read(startPipe, &start, 1) == 1)
                count = SignUntil(module, session, key,
                                  std::chrono::steady_clock::now() + kSigningTime);
            module.Functions()->C_Finalize(nullptr);
        }
        ::_exit(::write(results[1], &count, sizeof count) == sizeof count ? 0 : 1);
    }
    ::close(results[1]);
    return {pid, results[0]};
}

// The signatures of all processes together, -1 when one failed, and the commands the key
// received from the start on: the logins and searches before it are not counted.
long SignInProcesses(const CP11Module& module, int processes, const std::string& traceFile,
                     std::size_t* commands) {
    int start[2];
    int ready[2];
    if (::pipe(start) != 0) return -1;
    if (::pipe(ready) != 0) return -1;
    std::vector<Signer> signers;
    for (int i = 0; i < processes; ++i)
        signers.push_back(StartSigner(module, start[0], ready[1]));
    ::close(start[0]);
    ::close(ready[1]);
    // The processes start together once each has logged in and waits for its byte; one that
    // ended before it said so ends the wait too.
    char told = 0;
    for (int readyCount = 0; readyCount < processes && ::read(ready[0], &told, 1) == 1;)
        ++readyCount;
    ::close(ready[0]);
    const std::size_t before = TraceLines(traceFile);
    const std::vector<char> go(static_cast<std::size_t>(processes), 1);
    const bool bStarted = ::write(start[1], go.data(), go.size()) == processes;
    ::close(start[1]);
    long total = bStarted ? 0 : -1;
    for (const Signer& signer : signers) {
        long count = -1;
        if (signer.pid < 0 || ::read(signer.results, &count, sizeof count) != sizeof count)
            count = -1;
        if (signer.results >= 0) ::close(signer.results);
        if (signer.pid > 0) ::waitpid(signer.pid, nullptr, 0);
        total = count < 0 || total < 0 ? -1 : total + count;
    }
    *commands = TraceLines(traceFile) - before;
    return total;
}

// The machine's load beside the figures: other work on the machine slows the processes.
std::string LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One row's rounds: each round's rate, its share of one process's rate in the same round, and
// the commands and signatures of all rounds.
struct SigningRow {
    std::vector<double> perSecond;
    std::vector<double> ofOne;
    std::size_t commands = 0;
    long signatures = 0;
};

}  // namespace

bool PrintSigningProcesses(const CP11Module& module, const std::string& traceFile) {
    const std::string loadBefore = LoadAverage();
    std::array<SigningRow, kProcesses.size()> rows;
    for (int round = 0; round < kRounds; ++round) {
        double alone = 0;
        for (std::size_t row = 0; row < kProcesses.size(); ++row) {
            std::size_t commands = 0;
            const long signatures = SignInProcesses(module, kProcesses[row], traceFile, &commands);
            if (signatures <= 0) {
                std::printf("\n%d processes signing failed\n", kProcesses[row]);
                return false;
            }
            const double perSecond = static_cast<double>(signatures) / kSigningTime.count();
            if (row == 0) alone = perSecond;
            rows[row].perSecond.push_back(perSecond);
            rows[row].ofOne.push_back(perSecond / alone);
            rows[row].commands += commands;
            rows[row].signatures += signatures;
        }
    }
    std::printf(
        "\nRSA-2048 signatures per second, medians of %d rounds of %lld s each "
        "(load %s, after %s)\n%-12s %10s %10s %8s %14s %8s %16s\n",
        kRounds, static_cast<long long>(kSigningTime.count()), loadBefore.c_str(),
        LoadAverage().c_str(), "processes", "per second", "of one", "goal", "commands each",
        "goal", "of one, rounds");
    for (std::size_t row = 0; row < kProcesses.size(); ++row) {
        const SigningRow& rounds = rows[row];
        const double ofOne = Median(rounds.ofOne);
        const double each =
            static_cast<double>(rounds.commands) / static_cast<double>(rounds.signatures);
        const auto [least, most] = std::minmax_element(rounds.ofOne.begin(), rounds.ofOne.end());
        std::printf("%-12d %10.1f %9.2fx %7.1fx%s %14.2f %8.0f%s  %6.2f-%.2fx\n", kProcesses[row],
                    Median(rounds.perSecond), ofOne, kRateGoal,
                    ofOne < kRateGoal ? " missed" : "       ", each, kCommandsGoal,
                    each > kCommandsGoal + kCommandsSlack ? " missed" : "       ", *least, *most);
    }
    return true;
}
