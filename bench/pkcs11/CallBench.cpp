/*
 * Times PKCS#11 calls with Google Benchmark, registering one benchmark per row of kRows and per
 * module. RunRow prepares the module as the row's Setting asks, outside the timed loop, times the
 * row's call once per iteration, and undoes the preparation afterwards. For the first module only,
 * it counts the key's trace lines gained over the loop, less those of each untimed finish. It adds
 * them, with the count of successful calls, into the shared tally. A failing setup or call ends
 * the benchmark through SkipWithError, with the return value in hex.
 */
#include "CallBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "CommandTally.h"

namespace {

// Size of every list buffer here. Per PKCS#11, C_GetSlotList and C_GetMechanismList answer
// CKR_BUFFER_TOO_SMALL when more entries exist, which would end the row with an error.
constexpr CK_ULONG kListCapacity = 128;

// What a call runs in: the module uninitialised (an iteration initialises and finalises it
// itself), initialised for the whole measurement, or initialised with a read-write session
// logged in as the user open beside the calls.
enum class Setting { Uninitialised, Initialised, UserSession };

// Built by RunRow; session and privateKey stay 0 unless the row's setting is UserSession.
struct Context {
    const CP11Module* module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE privateKey;  // the RSA-2048 private key
};

struct CallRow {
    const char* name;
    Setting setting;
    // Returns the first non-OK value among its steps, or CKR_OK.
    CK_RV (*call)(CK_FUNCTION_LIST* f, const Context& context);
    // Run after each call, neither timed nor counted; may be null.
    void (*finish)(CK_FUNCTION_LIST* f) = nullptr;
};

// Hashes 64 zero bytes into a 64-byte buffer, which has room for both SHA-256 and SHA-1. A failing
// C_DigestInit is returned without calling C_Digest.
CK_RV DigestOf64Bytes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_BYTE data[64] = {};
    CK_BYTE digest[64];
    CK_ULONG length = sizeof digest;
    const CK_RV rv = f->C_DigestInit(session, &mechanism);
    return rv == CKR_OK ? f->C_Digest(session, data, sizeof data, digest, &length) : rv;
}

const CallRow kRows[] = {
    {"C_Initialize+C_Finalize", Setting::Uninitialised,
     [](CK_FUNCTION_LIST* f, const Context&) {
         const CK_RV rv = f->C_Initialize(nullptr);
         return rv == CKR_OK ? f->C_Finalize(nullptr) : rv;
     }},
    // A caller's first session in a process, as pkcs11-tool -O --login makes it:
    // C_Initialize, C_GetSlotList, C_GetTokenInfo, C_OpenSession, C_Login and the
    // C_FindObjects* over every object; the C_Finalize after it is left out.
    {"Cold start: slots, token, login, objects", Setting::Uninitialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_RV rv = f->C_Initialize(nullptr);
         CK_SLOT_ID slots[kListCapacity];
         CK_ULONG count = kListCapacity;
         // count carries the capacity in and the slot count out; C_FindObjects later writes it
         // again, and neither value is checked.
         if (rv == CKR_OK) rv = f->C_GetSlotList(CK_TRUE, slots, &count);
         CK_TOKEN_INFO info;
         if (rv == CKR_OK) rv = f->C_GetTokenInfo(context.slot, &info);
         CK_SESSION_HANDLE session = 0;
         CK_OBJECT_HANDLE privateKey = 0;
         // The session stays open. The row's finish runs C_Finalize untimed, so the next iteration
         // starts from an uninitialised module again.
         if (rv == CKR_OK) rv = context.module->OpenUserSession(&session, &privateKey);
         CK_OBJECT_HANDLE objects[kListCapacity];
         if (rv == CKR_OK) rv = f->C_FindObjectsInit(session, nullptr, 0);
         if (rv == CKR_OK) rv = f->C_FindObjects(session, objects, kListCapacity, &count);
         if (rv == CKR_OK) rv = f->C_FindObjectsFinal(session);
         return rv;
     },
     [](CK_FUNCTION_LIST* f) { f->C_Finalize(nullptr); }},
    {"C_GetSlotList", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context&) {
         CK_SLOT_ID slots[kListCapacity];
         CK_ULONG count = kListCapacity;
         return f->C_GetSlotList(CK_TRUE, slots, &count);
     }},
    {"C_GetSlotInfo", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_SLOT_INFO info;
         return f->C_GetSlotInfo(context.slot, &info);
     }},
    {"C_GetTokenInfo", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_TOKEN_INFO info;
         return f->C_GetTokenInfo(context.slot, &info);
     }},
    {"C_GetMechanismList", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_MECHANISM_TYPE types[kListCapacity];
         CK_ULONG count = kListCapacity;
         return f->C_GetMechanismList(context.slot, types, &count);
     }},
    {"C_GetMechanismInfo", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_MECHANISM_INFO info;
         return f->C_GetMechanismInfo(context.slot, CKM_SHA256, &info);
     }},
    {"C_OpenSession+C_CloseSession", Setting::Initialised,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_SESSION_HANDLE session = 0;
         const CK_RV rv =
             f->C_OpenSession(context.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
         return rv == CKR_OK ? f->C_CloseSession(session) : rv;
     }},
    {"C_OpenSession(RO)+C_CloseSession beside R/W", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         // These are the same calls as the row above, but in the UserSession setting, so a
         // logged-in read-write session is open beside the new one.
         CK_SESSION_HANDLE session = 0;
         const CK_RV rv =
             f->C_OpenSession(context.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
         return rv == CKR_OK ? f->C_CloseSession(session) : rv;
     }},
    {"C_GenerateRandom(32)", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_BYTE random[32];
         return f->C_GenerateRandom(context.session, random, sizeof random);
     }},
    {"C_DigestInit+C_Digest SHA-256 64 B", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         return DigestOf64Bytes(f, context.session, CKM_SHA256);
     }},
    {"C_DigestInit+C_Digest SHA-1 64 B", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         return DigestOf64Bytes(f, context.session, CKM_SHA_1);
     }},
    {"C_FindObjects* over all objects", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         CK_OBJECT_HANDLE objects[kListCapacity];
         CK_ULONG count = 0;
         CK_RV rv = f->C_FindObjectsInit(context.session, nullptr, 0);
         if (rv == CKR_OK) rv = f->C_FindObjects(context.session, objects, kListCapacity, &count);
         // C_FindObjectsFinal runs even after a failure, so no search stays active on the shared
         // session for the next iteration. Its own result counts only when the earlier steps
         // succeeded.
         const CK_RV final = f->C_FindObjectsFinal(context.session);
         return rv == CKR_OK ? final : rv;
     }},
    {"C_GetAttributeValue(CKA_LABEL) private key", Setting::UserSession,
     [](CK_FUNCTION_LIST* f, const Context& context) {
         char label[64];
         CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label};
         return f->C_GetAttributeValue(context.session, context.privateKey, &attribute, 1);
     }},
};

// traceFile: the trace of the module's key, whose commands are counted into tally; empty
// for a module that is not counted.
void RunRow(benchmark::State& state, const CallRow& row, const CP11Module& module,
            const std::string& traceFile, CCommandTally* tally) {
    CK_FUNCTION_LIST* f = module.Functions();
    char fault[96] = {};
    Context context{&module, module.Slot(), 0, 0};
    // Setup happens before linesBefore is read, so its commands stay out of the tally as well as
    // out of the timing.
    if (row.setting != Setting::Uninitialised) {
        CK_RV rv = f->C_Initialize(nullptr);
        const char* step = "C_Initialize";
        if (rv == CKR_OK && row.setting == Setting::UserSession) {
            rv = module.OpenUserSession(&context.session, &context.privateKey);
            step = "the user session";
        }
        // After a failed setup the module is finalised, so the next benchmark starts from an
        // uninitialised module.
        if (rv != CKR_OK) {
            std::snprintf(fault, sizeof fault, "%s answered 0x%lx", step, rv);
            state.SkipWithError(fault);
            f->C_Finalize(nullptr);
            return;
        }
    }
    const bool bCounted = !traceFile.empty();
    const std::size_t linesBefore = bCounted ? TraceLines(traceFile) : 0;
    std::size_t finishingLines = 0;
    std::size_t calls = 0;
    // The first failing call stops the loop, so calls counts only successful ones.
    for (auto _ : state) {
        const CK_RV rv = row.call(f, context);
        if (rv != CKR_OK) {
            std::snprintf(fault, sizeof fault, "answered 0x%lx", rv);
            state.SkipWithError(fault);
            break;
        }
        ++calls;
        if (row.finish) {
            state.PauseTiming();
            const std::size_t linesAtFinish = bCounted ? TraceLines(traceFile) : 0;
            row.finish(f);
            // Commands sent by finish are summed apart and subtracted at the end. Example: 100
            // lines before and 160 after, with 10 of them during finishes over 5 calls, gives 50
            // commands, 10 a call.
            if (bCounted) finishingLines += TraceLines(traceFile) - linesAtFinish;
            state.ResumeTiming();
        }
    }
    // Nothing is added when no call succeeded, so PerCall then reports the row as not counted.
    if (bCounted && calls)
        tally->Add(row.name, TraceLines(traceFile) - linesBefore - finishingLines, calls);
    // Only what this function initialised is finalised here. Uninitialised rows finalise within
    // the call or in finish.
    if (row.setting != Setting::Uninitialised) f->C_Finalize(nullptr);
}

}  // namespace

void RegisterCallBenchmarks(const std::vector<std::unique_ptr<CP11Module>>& modules,
                            const std::string& traceFile, CCommandTally* tally) {
    for (const CallRow& row : kRows) {
        for (const auto& module : modules) {
            const std::string name = std::string(row.name) + "/" + module->Name();
            // Only the first module's benchmarks get the trace file; the others get an empty
            // string and are timed without counting.
            const std::string counted = module == modules.front() ? traceFile : std::string();
            // row is captured by reference, which holds because kRows is static. The module is
            // captured as a raw pointer, so the modules vector must outlive the benchmark run.
            benchmark::RegisterBenchmark(name.c_str(), [&row, pModule = module.get(), counted,
                                                        tally](benchmark::State& state) {
                RunRow(state, row, *pModule, counted, tally);
            })->Unit(benchmark::kMicrosecond);
        }
    }
}

// Names come in kRows order, without the module suffix of the registered names.
std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const CallRow& row : kRows) names.push_back(row.name);
    return names;
}
