// The software engine's one-shot and multi-part encryption against OpenSSL's EVP over the
// same key, at 1 KiB and 1 MiB: what the engine's buffering costs over the bare ciphers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ReleasePtr.h"
#include "token/keys/ISymmBase.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One engine configuration and the OpenSSL cipher it is timed against; SYMM_MODE_STREAM is paired
// with SM4-OFB.
struct EngineCase {
    const char* name;
    STDALGID algId;
    std::uint32_t mode;
    const char* openSsl;
};

constexpr EngineCase kCases[] = {
    {"AES-128-CBC", STD_ALG_AES_128, SYMM_MODE_CBC, "AES-128-CBC"},
    {"SM4-CBC", STD_ALG_SM4, SYMM_MODE_CBC, "SM4-CBC"},
    {"SM4-OFB", STD_ALG_SM4, SYMM_MODE_STREAM, "SM4-OFB"},
};

// Updates of this size, as a caller streaming data would make them.
constexpr std::uint32_t kUpdateSize = 1000;

// Same pattern as BenchInput in the softcrypto benchmarks: byte i is (i * 131 + 7) mod 256.
Bytes Input(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

ReleasePtr<ISymmBase> Engine(const EngineCase& engineCase) {
    ReleasePtr<ISymmBase> engine(
        CreateSymmBase(SYMM_KIND_SKF, engineCase.algId));
    // One 16-byte key serves every case, as AES-128 and SM4 both take 16 bytes.
    const Bytes key = Input(16);
    engine->SetKey(engineCase.algId, key.data());
    engine->SetMode(engineCase.mode);
    // The key and mode are set once; each iteration only restarts with EncryptInit.
    return engine;
}

void OneShot(benchmark::State& state, const EngineCase& engineCase) {
    auto engine = Engine(engineCase);
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const Bytes input = Input(size);
    Bytes output(size);
    for (auto _ : state) {
        std::uint32_t length = size;
        engine->EncryptInit();
        engine->Encrypt(input.data(), size, output.data(), &length);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void InParts(benchmark::State& state, const EngineCase& engineCase) {
    auto engine = Engine(engineCase);
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const Bytes input = Input(size);
    Bytes output(size);
    for (auto _ : state) {
        engine->EncryptInit();
        std::uint32_t done = 0;
        // 1000 is no multiple of 16, so most updates leave a partial block for the engine to
        // carry. 1 MiB takes 1048 full updates and a last one of 576 bytes.
        for (std::uint32_t at = 0; at < size; at += kUpdateSize) {
            const std::uint32_t piece = std::min(kUpdateSize, size - at);
            // The room left in output. done advances by what each update wrote, which may lag the
            // input while a partial block is held.
            std::uint32_t length = size - done;
            engine->EncryptUpdate(input.data() + at, piece, output.data() + done, &length);
            done += length;
        }
        std::uint32_t length = size - done;
        // The final call gets whatever room remains for anything still buffered.
        engine->EncryptFinal(output.data() + done, &length);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void OpenSsl(benchmark::State& state, const EngineCase& engineCase) {
    const auto size = static_cast<int>(state.range(0));
    const Bytes key = Input(16), iv(16, 0), input = Input(static_cast<std::size_t>(size));
    // 16 spare bytes, one block more than the input.
    Bytes output(input.size() + 16);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, engineCase.openSsl, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int length = 0;
        // OpenSSL does its key setup inside the loop and makes one update without padding, as a
        // counterpart to the engine's EncryptInit and one-shot call.
        EVP_EncryptInit_ex2(context, cipher, key.data(), iv.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_EncryptUpdate(context, output.data(), &length, input.data(), size);
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

using Body = void (*)(benchmark::State&, const EngineCase&);

struct Implementation {
    const char* suffix;
    Body body;
};

// The suffixes give names such as "SM4-CBC/engine-parts"; each runs at 1 KiB and 1 MiB.
constexpr Implementation kImplementations[] = {
    {"/engine", OneShot}, {"/engine-parts", InParts}, {"/openssl", OpenSsl}};

// Registration runs during static initialisation, before the main of BENCHMARK_MAIN parses the
// flags. The extra argument engineCase is handed to the body on each run.
const bool kRegistered = [] {
    for (const EngineCase& engineCase : kCases) {
        for (const Implementation& implementation : kImplementations) {
            benchmark::RegisterBenchmark(
                (std::string(engineCase.name) + implementation.suffix).c_str(), implementation.body,
                engineCase)
                ->Arg(1024)
                ->Arg(1 << 20);
        }
    }
    // The value is never read; the initialiser exists for its registrations.
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
