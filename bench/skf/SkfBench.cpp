/*
 * Defines three comparison rows, each pairing an SKF call on the key with a PKCS#11 or OpenSSL
 * counterpart, and registers both halves with Google Benchmark as "<row>/SKF" and "<row>/beside".
 * Every call reads from one zeroed 1 KiB input buffer and writes to one shared output buffer.
 * PrintSkfCommandCounts reuses the same SKF calls and counts the lines each adds to the key's
 * trace file. PrintSkfDeviceCalls times listing and connecting by the median of 201 runs. The
 * registered SKF lambdas hold the session by reference, so it must outlive RunSpecifiedBenchmarks.
 */
#include "SkfBench.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "CommandTally.h"
#include "token/objects/QXPkcs11Vendor.h"

namespace {

// These names are both the prefix of each registered benchmark name and the entries returned by
// SkfRowNames, so the two must match.
constexpr const char kSm3Row[] = "SM3 64 B, beside C_DigestInit+C_Digest";
constexpr const char kSm4Row[] = "SM4-ECB 1 KiB, beside C_EncryptInit+C_Encrypt";
constexpr const char kSm2Row[] = "SM2 sign on the key, beside OpenSSL's SM2";

// The input is all zeros; the output buffer is 16 bytes longer than the largest input.
BYTE g_data[1024] = {};
BYTE g_out[1024 + 16];

// Hashes 64 bytes with SM3 and no public key or ID, into a 32-byte result. The hash handle is
// closed even when SKF_Digest fails, and the close result is ignored.
ULONG SkfDigest64(const CSkfSession& skf) {
    HANDLE hHash = nullptr;
    ULONG ulResult =
        SKF_CALL(skf, SKF_DigestInit)(skf.Device(), SGD_SM3, nullptr, nullptr, 0, &hHash);
    if (ulResult != SAR_OK) return ulResult;
    ULONG ulLength = 32;
    ulResult = SKF_CALL(skf, SKF_Digest)(hHash, g_data, 64, g_out, &ulLength);
    SKF_CALL(skf, SKF_CloseHandle)(hHash);
    return ulResult;
}

// Uses the session's imported SM4 key with all-zero block cipher parameters. The input of 1024
// bytes is a whole number of 16-byte blocks.
ULONG SkfEncrypt1K(const CSkfSession& skf) {
    BLOCKCIPHERPARAM parameter{};
    ULONG ulResult = SKF_CALL(skf, SKF_EncryptInit)(skf.Sm4Key(), parameter);
    if (ulResult != SAR_OK) return ulResult;
    ULONG ulLength = sizeof g_out;
    return SKF_CALL(skf, SKF_Encrypt)(skf.Sm4Key(), g_data, 1024, g_out, &ulLength);
}

// Signs the first 32 bytes of the input as if they were a digest.
ULONG SkfSign32(const CSkfSession& skf) {
    ECCSIGNATUREBLOB signature{};
    return SKF_CALL(skf, SKF_ECCSignData)(skf.Container(), g_data, 32, &signature);
}

// C_Digest runs only if C_DigestInit succeeded; otherwise the init result is returned.
CK_RV P11Digest64(const BenchSides& sides) {
    CK_MECHANISM mechanism{CKM_SM3, nullptr, 0};
    const CK_RV rv = sides.p11->C_DigestInit(sides.session, &mechanism);
    CK_ULONG length = 32;
    return rv == CKR_OK ? sides.p11->C_Digest(sides.session, g_data, 64, g_out, &length) : rv;
}

CK_RV P11Encrypt1K(const BenchSides& sides) {
    CK_MECHANISM mechanism{CKM_SM4_ECB, nullptr, 0};
    const CK_RV rv = sides.p11->C_EncryptInit(sides.session, &mechanism, sides.sm4Key);
    CK_ULONG length = sizeof g_out;
    return rv == CKR_OK ? sides.p11->C_Encrypt(sides.session, g_data, 1024, g_out, &length) : rv;
}

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// OpenSSL's SM2 over a 32-byte digest, the key made once.
bool OpenSslSign32() {
    // The static key is generated on the first call only, so only that call pays for key
    // generation. The context is created and freed on every call, inside the timing.
    static const std::unique_ptr<EVP_PKEY, PKeyFree> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    // 80 bytes is enough for a DER-encoded SM2 signature on a 256-bit curve, which is at most 72
    // bytes.
    unsigned char signature[80];
    std::size_t length = sizeof signature;
    const bool bSigned = context && EVP_PKEY_sign_init(context) == 1 &&
                         EVP_PKEY_sign(context, signature, &length, g_data, 32) == 1;
    EVP_PKEY_CTX_free(context);
    return bSigned;
}

// The first failure stops the row with an error instead of timing failures. Real time is measured
// because most of the work happens off the CPU, on the key.
void Register(const std::string& name, std::function<bool()> call) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [call](benchmark::State& state) {
                                     for (auto _ : state) {
                                         if (!call()) {
                                             state.SkipWithError("the call failed");
                                             break;
                                         }
                                     }
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}

}  // namespace

// PKCS#11 lambdas copy sides by value, while SKF lambdas hold the session by reference.
void RegisterSkfBenchmarks(const BenchSides& sides) {
    const CSkfSession& skf = *sides.skf;
    Register(std::string(kSm3Row) + "/SKF", [&skf] { return SkfDigest64(skf) == SAR_OK; });
    Register(std::string(kSm3Row) + "/beside", [sides] { return P11Digest64(sides) == CKR_OK; });
    Register(std::string(kSm4Row) + "/SKF", [&skf] { return SkfEncrypt1K(skf) == SAR_OK; });
    Register(std::string(kSm4Row) + "/beside", [sides] { return P11Encrypt1K(sides) == CKR_OK; });
    Register(std::string(kSm2Row) + "/SKF", [&skf] { return SkfSign32(skf) == SAR_OK; });
    Register(std::string(kSm2Row) + "/beside", [] { return OpenSslSign32(); });
}

std::vector<std::string> SkfRowNames() { return {kSm3Row, kSm4Row, kSm2Row}; }

// The goal is the number of commands each call should send. For the SM3 and SM4 calls the goal is
// 0.
bool PrintSkfCommandCounts(const CSkfSession& skf, const std::string& traceFile) {
    const struct {
        const char* name;
        std::size_t goal;
        std::function<ULONG()> call;
    } calls[] = {
        {"SKF_ECCSignData", 1, [&skf] { return SkfSign32(skf); }},
        {"SKF_DigestInit+SKF_Digest (SM3)", 0, [&skf] { return SkfDigest64(skf); }},
        {"SKF_EncryptInit+SKF_Encrypt (SM4-ECB)", 0, [&skf] { return SkfEncrypt1K(skf); }},
    };
    std::printf(
        "\nCommands the key received per call, after login with the application current\n"
        "%-46s %8s %6s\n",
        "call", "commands", "goal");
    bool bDone = true;
    for (const auto& c : calls) {
        // Only the second call is counted: the trace lines are read before it and after it.
        c.call();  // the first call may select the application again
        const std::size_t before = TraceLines(traceFile);
        const ULONG ulResult = c.call();
        const std::size_t sent = TraceLines(traceFile) - before;
        if (ulResult != SAR_OK) {
            std::printf("%-46s %8s %6zu\n", c.name, "failed", c.goal);
            bDone = false;
            continue;
        }
        std::printf("%-46s %8zu %6zu\n", c.name, sent, c.goal);
    }
    return bDone;
}

// 201 is odd, so the median is exactly the middle element, index 100.
bool PrintSkfDeviceCalls(const CSkfSession& skf, const std::string& traceFile) {
    constexpr int kCalls = 201;
    char names[1024] = {};
    const auto enumerate = [&skf, &names] {
        ULONG ulSize = sizeof names;
        return SKF_CALL(skf, SKF_EnumDev)(TRUE, names, &ulSize);
    };
    const auto connect = [&skf, &names] {
        DEVHANDLE hDev = nullptr;
        ULONG ulResult = SKF_CALL(skf, SKF_ConnectDev)(names, &hDev);
        if (ulResult == SAR_OK) ulResult = SKF_CALL(skf, SKF_DisConnectDev)(hDev);
        return ulResult;
    };
    const struct {
        const char* name;
        std::function<ULONG()> call;
    } calls[] = {{"SKF_EnumDev", enumerate}, {"SKF_ConnectDev+SKF_DisConnectDev", connect}};
    std::printf("\nListing and connecting, median of %d calls\n%-46s %10s %10s\n", kCalls, "call",
                "us", "commands");
    // Fills names before timing; connect always uses the first listed key. An empty list returns
    // false.
    if (enumerate() != SAR_OK || !names[0]) return false;
    for (const auto& c : calls) {
        std::vector<double> times;
        const std::size_t before = TraceLines(traceFile);
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const ULONG ulResult = c.call();
            const auto end = std::chrono::steady_clock::now();
            if (ulResult != SAR_OK) {
                std::printf("%-46s failed\n", c.name);
                return false;
            }
            times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
        std::sort(times.begin(), times.end());
        // The command count is the trace lines added over all 201 calls, divided to give commands
        // per call.
        std::printf("%-46s %10.1f %10.2f\n", c.name, times[times.size() / 2],
                    static_cast<double>(TraceLines(traceFile) - before) / kCalls);
    }
    return true;
}
