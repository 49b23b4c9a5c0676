/*
 * Initialises the module, opens the user session and finds the RSA-1024 key. It then runs each
 * call once and prints the trace lines the call added beside the expected count. The rows run in
 * order on one session, and the first failure stops the rest. A pending signature is completed
 * before C_Finalize.
 */
#include "CommandCounts.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "CommandTally.h"

namespace {

struct CountedCall {
    const char* name;
    std::size_t expected;
    std::function<CK_RV()> call;
};

// The RSA private key of the label, found in the session.
CK_OBJECT_HANDLE PrivateKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string label) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, wanted, std::size(wanted)) == CKR_OK)
        f->C_FindObjects(session, &key, 1, &count);
    f->C_FindObjectsFinal(session);
    return count == 1 ? key : 0;
}

}  // namespace

bool PrintCommandCounts(const CP11Module& module, const std::string& traceFile) {
    CK_FUNCTION_LIST* f = module.Functions();
    if (f->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE rsa2048 = 0;
    bool bDone = module.OpenUserSession(&session, &rsa2048) == CKR_OK;
    const CK_OBJECT_HANDLE rsa1024 = bDone ? PrivateKey(f, session, "bench-rsa1024") : 0;
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[64] = {};
    CK_BYTE out[256];
    CK_ULONG length = 0;
    auto sign = [&](CK_OBJECT_HANDLE key) {
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        // Reset before each C_Sign, because C_Sign writes the signature length back into it.
        length = sizeof out;
        return rv == CKR_OK ? f->C_Sign(session, data, sizeof data, out, &length) : rv;
    };
    // Order matters: the bare C_SignInit row leaves a signing operation active for the length
    // query. Given a null buffer, C_Sign only reports the length and, per PKCS#11, keeps the
    // operation active.
    const std::vector<CountedCall> calls = {
        {"C_SignInit+C_Sign RSA-2048", 4, [&] { return sign(rsa2048); }},
        {"C_SignInit+C_Sign RSA-1024", 3, [&] { return sign(rsa1024); }},
        {"C_SignInit", 0, [&] { return f->C_SignInit(session, &mechanism, rsa2048); }},
        {"C_Sign length query", 0,
         [&] { return f->C_Sign(session, data, sizeof data, nullptr, &length); }},
        {"C_GenerateRandom(32)", 1, [&] { return f->C_GenerateRandom(session, out, 32); }},
    };
    std::printf("\nCommands the key receives after C_Login\n%-32s %8s %8s\n", "call", "counted",
                "goal");
    for (const CountedCall& counted : calls) {
        if (!bDone) break;
        const std::size_t before = TraceLines(traceFile);
        const CK_RV rv = counted.call();
        const std::size_t commands = TraceLines(traceFile) - before;
        if (rv != CKR_OK) {
            std::printf("%-32s answered 0x%lx\n", counted.name, rv);
            bDone = false;
        } else {
            std::printf("%-32s %8zu %8zu\n", counted.name, commands, counted.expected);
        }
    }
    // The pending signature of the length query is finished, so that the session is idle.
    length = sizeof out;
    f->C_Sign(session, data, sizeof data, out, &length);
    f->C_Finalize(nullptr);
    return bDone;
}
