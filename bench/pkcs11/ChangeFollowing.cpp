/*
 * Measures one PKCS#11 call right after another process changed the token, and right after another
 * process only signed through SKF. A child forked by StartChanger waits on a pipe for one-byte
 * requests, carries each out, and answers one byte, 0 for done. The parent initialises the module
 * only after the fork and opens a user session. It runs each following call once, then Measure
 * times it over kRounds rounds, each preceded by a request, and takes the medians of time and of
 * trace lines gained. Both tables end by finalising the module and stopping the child.
 */
#include "ChangeFollowing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CommandTally.h"
#include "SkfSession.h"

namespace {

// An odd count lets Median pick the true middle: of 9 sorted values it takes the fifth.
constexpr int kRounds = 9;
constexpr char kCreate = 'c';
constexpr char kDestroy = 'd';
constexpr char kSign = 's';
constexpr char kQuit = 'q';
// The SKF process's signatures before each call, and the commands the call may cost after
// them at most.
constexpr int kSkfSignatures = 10;
// Compared with each following call's median commands; a larger median prints " missed".
constexpr double kAfterSkfGoal = 3;

// Creates a token data object with a fixed label and 16 zero bytes; the label length leaves out
// the terminating NUL. Returns 0 when creation fails, which ChangeOnRequest answers as a failure.
CK_OBJECT_HANDLE CreateChangeObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "bench-change";
    unsigned char value[16] = {};
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_LABEL, label, sizeof label - 1},
                                 {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE object = 0;
    return f->C_CreateObject(session, attributes, std::size(attributes), &object) == CKR_OK ? object
                                                                                            : 0;
}

// The other process: logged in, it creates or destroys one data object at each request and
// answers 0 once done, 1 when the change failed.
[[noreturn]] void ChangeOnRequest(const CP11Module& module, int requests, int answers) {
    CK_FUNCTION_LIST* f = module.Functions();
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    const bool bReady =
        f->C_Initialize(nullptr) == CKR_OK && module.OpenUserSession(&session, &key) == CKR_OK;
    CK_OBJECT_HANDLE made = 0;
    // Reads until the pipe closes, a read fails or quit arrives. A request that is neither create
    // nor destroy is answered by readiness alone, and after a failed setup every request is
    // answered 1.
    for (char request = 0; ::read(requests, &request, 1) == 1 && request != kQuit;) {
        bool bDone = bReady;
        if (bDone && request == kCreate) {
            made = CreateChangeObject(f, session);
            bDone = made != 0;
        } else if (bDone && request == kDestroy) {
            // Destroys the last object made; made is cleared whatever the outcome.
            bDone = f->C_DestroyObject(session, made) == CKR_OK;
            made = 0;
        }
        const char answer = bDone ? 0 : 1;
        if (::write(answers, &answer, 1) != 1) break;
    }
    // An object still present at quit is destroyed before leaving. _exit ends the forked copy
    // without running static destructors or atexit handlers.
    if (made) f->C_DestroyObject(session, made);
    f->C_Finalize(nullptr);
    ::_exit(0);
}

// The other process through the SKF library: at each request it makes SM2 signatures with a
// pair of its own in the token's application, and answers as above.
[[noreturn]] void SignThroughSkfOnRequest(const std::string& skfPath, const std::string& userPin,
                                          int requests, int answers) {
    CSkfSession skf(skfPath);
    std::string fault;
    const bool bReady = skf.Open(userPin, &fault);
    auto sign = SKF_CALL(skf, SKF_ECCSignData);
    for (char request = 0; ::read(requests, &request, 1) == 1 && request != kQuit;) {
        bool bDone = bReady;
        for (int i = 0; bDone && i < kSkfSignatures; ++i) {
            // Only the first byte varies, from 1 to 10, so each signature of a request is over a
            // different digest.
            BYTE digest[32] = {static_cast<BYTE>(i + 1)};
            ECCSIGNATUREBLOB signature{};
            bDone = sign(skf.Container(), digest, sizeof digest, &signature) == SAR_OK;
        }
        const char answer = bDone ? 0 : 1;
        if (::write(answers, &answer, 1) != 1) break;
    }
    ::_exit(0);
}

// Holds a child process and the parent's ends of its two pipes; -1 in all three means none was
// started.
struct Changer {
    pid_t pid = -1;
    int requests = -1;
    int answers = -1;

    // Blocks until the child answers. Returns false when either pipe fails or the answer is not 0.
    bool Change(char request) const {
        char answer = 1;
        return ::write(requests, &request, 1) == 1 && ::read(answers, &answer, 1) == 1 &&
               answer == 0;
    }
    // Sends quit so the child leaves its loop, closes both pipes, then reaps the child. Resetting
    // the members makes a second Stop do nothing.
    void Stop() {
        if (requests >= 0) {
            const char quit = kQuit;
            if (::write(requests, &quit, 1) != 1) {
                // The process is gone already; waiting for it is all that is left.
            }
            ::close(requests);
        }
        if (answers >= 0) ::close(answers);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        *this = {};
    }
};

// Started before this process initialises the module, so that the other process's module
// is a copy of one that was never initialised.
Changer StartChanger(const std::function<void(int requests, int answers)>& body) {
    int requests[2];
    int answers[2];
    // A pipe failure gives a default Changer, whose pid of -1 the callers check. Both bodies
    // passed here call [[noreturn]] functions, so the child never reaches the parent's code below.
    if (::pipe(requests) != 0) return {};
    if (::pipe(answers) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        body(requests[0], answers[1]);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    // The parent keeps the write end of requests and the read end of answers. Having closed the
    // child's write end of answers, the parent's read sees end of file instead of blocking if the
    // child dies.
    return {pid, requests[1], answers[0]};
}

// Counts the data objects not labelled CONTAINER, among at most the first 64 the search returns.
// The label is read into 15 bytes; a label that cannot be read, such as a longer one, is counted
// as data.
CK_ULONG CountDataObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, wanted, std::size(wanted)) != CKR_OK) return 0;
    f->C_FindObjects(session, objects, std::size(objects), &count);
    f->C_FindObjectsFinal(session);
    CK_ULONG data = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        char label[16] = {};
        CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label - 1};
        if (f->C_GetAttributeValue(session, objects[i], &attribute, 1) != CKR_OK ||
            std::string(label, attribute.ulValueLen) != "CONTAINER")
            ++data;
    }
    return data;
}

struct Measured {
    double microseconds = 0;
    double commands = 0;
};

// Sorts a copy. For an even count it takes the upper of the two middle values, and an empty list
// gives 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The call's median time and commands over the rounds, each after change (which may do
// nothing); false when a call or a change failed.
bool Measure(const std::function<CK_RV()>& call, const std::function<bool(int)>& change,
             const std::string& traceFile, Measured* measured) {
    std::vector<double> times;
    std::vector<double> commands;
    // The change runs before the trace count and the clock start, so neither its time nor its
    // commands enter the round. The trace is also read outside the timed span.
    for (int round = 0; round < kRounds; ++round) {
        if (!change(round)) return false;
        const std::size_t before = TraceLines(traceFile);
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = call();
        const auto end = std::chrono::steady_clock::now();
        if (rv != CKR_OK) return false;
        commands.push_back(static_cast<double>(TraceLines(traceFile) - before));
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    *measured = {Median(times), Median(commands)};
    return true;
}

// The calls each table follows: a search over every object and an attribute of the key.
std::vector<std::pair<const char*, std::function<CK_RV()>>> FollowingCalls(
    CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    // The lambdas capture f, session and key by value, so they stay valid after this returns.
    return {
        {"C_FindObjects* over all objects",
         [f, session] {
             CK_OBJECT_HANDLE objects[64];
             CK_ULONG count = 0;
             CK_RV rv = f->C_FindObjectsInit(session, nullptr, 0);
             if (rv == CKR_OK) rv = f->C_FindObjects(session, objects, std::size(objects), &count);
             const CK_RV final = f->C_FindObjectsFinal(session);
             return rv == CKR_OK ? final : rv;
         }},
        {"C_GetAttributeValue(CKA_LABEL) private key",
         [f, session, key] {
             char label[64];
             CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label};
             return f->C_GetAttributeValue(session, key, &attribute, 1);
         }},
    };
}

}  // namespace

bool PrintNextCallAfterChange(const CP11Module& module, const std::string& traceFile) {
    // Forked before the C_Initialize below, as StartChanger requires.
    Changer changer = StartChanger(
        [&module](int requests, int answers) { ChangeOnRequest(module, requests, answers); });
    if (changer.pid < 0) return false;
    CK_FUNCTION_LIST* f = module.Functions();
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    bool bDone =
        f->C_Initialize(nullptr) == CKR_OK && module.OpenUserSession(&session, &key) == CKR_OK;
    // Printed only as context in the heading; it is 0 when setup failed.
    const CK_ULONG dataObjects = bDone ? CountDataObjects(f, session) : 0;
    std::printf(
        "\nThe next call after another process's change, %lu data objects on the key and "
        "the one changed, median of %d\n%-44s %12s %10s %12s %10s\n",
        dataObjects, kRounds, "call", "unchanged us", "commands", "changed us", "commands");
    const auto unchanged = [](int) { return true; };
    // Every change is one object: made in one round, destroyed in the next.
    const auto changed = [&changer](int round) {
        return changer.Change(round % 2 == 0 ? kCreate : kDestroy);
    };
    for (const auto& [name, call] : FollowingCalls(f, session, key)) {
        if (!bDone) break;
        Measured quiet;
        Measured after;
        // The call runs once unmeasured first, so whatever setup or the previous row left on the
        // token is taken in before the quiet rounds.
        bDone = call() == CKR_OK && Measure(call, unchanged, traceFile, &quiet) &&
                Measure(call, changed, traceFile, &after);
        if (bDone)
            std::printf("%-44s %12.1f %10.1f %12.1f %10.1f\n", name, quiet.microseconds,
                        quiet.commands, after.microseconds, after.commands);
        else
            std::printf("%-44s failed\n", name);
        // An odd number of rounds leaves the object made: the next row starts without it.
        if (bDone && kRounds % 2 == 1) bDone = changer.Change(kDestroy);
    }
    f->C_Finalize(nullptr);
    changer.Stop();
    return bDone;
}

// The SKF process makes its pair before the first round: the call before the rounds takes
// that change in.
bool PrintNextCallAfterSkfSignatures(const CP11Module& module, const std::string& skfPath,
                                     const std::string& traceFile) {
    // A reference to the module's PIN, captured by reference. This works because the child runs in
    // its own copy of this process's memory right after fork.
    const std::string& pin = module.UserPin();
    Changer signer = StartChanger([&skfPath, &pin](int requests, int answers) {
        SignThroughSkfOnRequest(skfPath, pin, requests, answers);
    });
    if (signer.pid < 0) return false;
    CK_FUNCTION_LIST* f = module.Functions();
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    // The first signing request comes before the first row's warm-up call, so whatever it changes
    // on the token is absorbed before any round.
    bool bDone = f->C_Initialize(nullptr) == CKR_OK &&
                 module.OpenUserSession(&session, &key) == CKR_OK && signer.Change(kSign);
    std::printf(
        "\nThe next call after %d SM2 signatures of an SKF process, median of %d\n"
        "%-44s %12s %10s %8s\n",
        kSkfSignatures, kRounds, "call", "us", "commands", "goal");
    // Each round is preceded by kSkfSignatures signatures in the child.
    const auto signedThroughSkf = [&signer](int) { return signer.Change(kSign); };
    for (const auto& [name, call] : FollowingCalls(f, session, key)) {
        if (!bDone) break;
        Measured after;
        bDone = call() == CKR_OK && Measure(call, signedThroughSkf, traceFile, &after);
        if (bDone)
            std::printf("%-44s %12.1f %10.1f %8.0f%s\n", name, after.microseconds, after.commands,
                        kAfterSkfGoal, after.commands > kAfterSkfGoal ? " missed" : "");
        else
            std::printf("%-44s failed\n", name);
    }
    f->C_Finalize(nullptr);
    signer.Stop();
    return bDone;
}
