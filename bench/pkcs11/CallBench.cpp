#include "CallBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr CK_ULONG kListCapacity = 128;

struct CallRow {
    const char* name;
    // The calls of one iteration run between a C_Initialize and a C_Finalize of their own
    // when false; inside one that spans the whole measurement when true.
    bool bInitialised;
    CK_RV (*call)(CK_FUNCTION_LIST* f, CK_SLOT_ID slot);
};

const CallRow kRows[] = {
    {"C_Initialize+C_Finalize", false,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
         const CK_RV rv = f->C_Initialize(nullptr);
         return rv == CKR_OK ? f->C_Finalize(nullptr) : rv;
     }},
    {"C_GetSlotList", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
         CK_SLOT_ID slots[kListCapacity];
         CK_ULONG count = kListCapacity;
         return f->C_GetSlotList(CK_TRUE, slots, &count);
     }},
    {"C_GetSlotInfo", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
         CK_SLOT_INFO info;
         return f->C_GetSlotInfo(slot, &info);
     }},
    {"C_GetTokenInfo", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
         CK_TOKEN_INFO info;
         return f->C_GetTokenInfo(slot, &info);
     }},
    {"C_GetMechanismList", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
         CK_MECHANISM_TYPE types[kListCapacity];
         CK_ULONG count = kListCapacity;
         return f->C_GetMechanismList(slot, types, &count);
     }},
    {"C_GetMechanismInfo", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
         CK_MECHANISM_INFO info;
         return f->C_GetMechanismInfo(slot, CKM_SHA256, &info);
     }},
    {"C_OpenSession+C_CloseSession", true,
     [](CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
         CK_SESSION_HANDLE session = 0;
         const CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
         return rv == CKR_OK ? f->C_CloseSession(session) : rv;
     }},
};

void RunRow(benchmark::State& state, const CallRow& row, const CP11Module& module) {
    CK_FUNCTION_LIST* f = module.Functions();
    char fault[64] = {};
    if (row.bInitialised) {
        const CK_RV rv = f->C_Initialize(nullptr);
        if (rv != CKR_OK) {
            std::snprintf(fault, sizeof fault, "C_Initialize answered 0x%lx", rv);
            state.SkipWithError(fault);
            return;
        }
    }
    for (auto _ : state) {
        const CK_RV rv = row.call(f, module.Slot());
        if (rv != CKR_OK) {
            std::snprintf(fault, sizeof fault, "answered 0x%lx", rv);
            state.SkipWithError(fault);
            break;
        }
    }
    if (row.bInitialised) f->C_Finalize(nullptr);
}

}  // namespace

void RegisterCallBenchmarks(const std::vector<std::unique_ptr<CP11Module>>& modules) {
    for (const CallRow& row : kRows) {
        for (const auto& module : modules) {
            const std::string name = std::string(row.name) + "/" + module->Name();
            benchmark::RegisterBenchmark(name.c_str(), [&row, pModule = module.get()](
                                                           benchmark::State& state) {
                RunRow(state, row, *pModule);
            })->Unit(benchmark::kMicrosecond);
        }
    }
}

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const CallRow& row : kRows) names.push_back(row.name);
    return names;
}
