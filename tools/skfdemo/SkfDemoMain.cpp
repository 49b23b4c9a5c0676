// skfdemo: signs a message on a key through the SKF library, loaded by its path, and writes
// what OpenSSL needs to check the signature.
//   skfdemo LIBRARY ADMIN_PIN USER_PIN MESSAGE PUBLIC_PEM SIGNATURE_DER
// On the first key present it creates an application and a container, generates an SM2
// signing pair, hashes the message with SM3 over the signer's identity "1234567812345678"
// and has the key sign the hash. Each step is printed; the first failure ends the program
// with status 1.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "skf/SKF.h"
#include "skfdemo/Sm2Encoding.h"

namespace {

// Retry count given for both the admin PIN and the user PIN when the application is created.
constexpr DWORD kPinRetries = 10;

// The library, loaded for the life of the program.
class SkfLibrary {
public:
    // RTLD_NOW resolves every symbol at load time, so a library with unmet dependencies fails here
    // and shows in IsLoaded rather than in the middle of a step.
    explicit SkfLibrary(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~SkfLibrary() {
        if (m_handle) dlclose(m_handle);
    }
    // Copies are deleted so that one destructor alone closes the handle.
    SkfLibrary(const SkfLibrary&) = delete;
    SkfLibrary& operator=(const SkfLibrary&) = delete;

    bool IsLoaded() const { return m_handle != nullptr; }
    // dlsym yields null for a name the library does not export; SKF_STEP then reports
    // SAR_NOTSUPPORTYETERR instead of calling.
    void* Symbol(const char* name) const { return dlsym(m_handle, name); }

private:
    void* m_handle;
};

// Calls the export of that name from library; false, with a line saying why, when it fails.
#define SKF_STEP(library, name, ...) \
    Report(#name, (library).Symbol(#name) ? reinterpret_cast<decltype(&::name)>( \
                                                 (library).Symbol(#name))(__VA_ARGS__) \
                                           : SAR_NOTSUPPORTYETERR)

// Success prints an aligned ok line on stdout; a failure goes to stderr with the code in hex, and
// the caller decides whether to stop.
bool Report(const char* name, ULONG ulResult) {
    if (ulResult == SAR_OK) {
        std::printf("%-22s ok\n", name);
        return true;
    }
    std::fprintf(stderr, "%s failed: 0x%08x\n", name, ulResult);
    return false;
}

bool ReadFile(const char* path, std::vector<BYTE>* bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed without end of file, so false; an
    // empty file reads as an empty message and succeeds.
    return static_cast<bool>(in) || in.eof();
}

bool WriteFile(const char* path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

struct Arguments {
    const char* library;
    char* adminPin;
    char* userPin;
    const char* message;
    const char* publicPem;
    const char* signatureDer;
};

bool SignOnFirstKey(const SkfLibrary& skf, const Arguments& args, const std::vector<BYTE>& message,
                    ECCPUBLICKEYBLOB* publicKey, ECCSIGNATUREBLOB* signature) {
    ULONG ulSize = 0;
    // Two calls: the first, with no buffer, learns the size of the name list, and the second fills
    // it. The extra zeroed byte keeps the list terminated even when the size is zero.
    if (!SKF_STEP(skf, SKF_EnumDev, TRUE, nullptr, &ulSize)) return false;
    std::vector<char> names(ulSize + 1);
    if (!SKF_STEP(skf, SKF_EnumDev, TRUE, names.data(), &ulSize)) return false;
    if (names[0] == '\0') {
        std::fprintf(stderr, "no key is present\n");
        return false;
    }
    // The list holds names separated by NUL bytes, so names.data() prints the first name only.
    std::printf("  first key: %s\n", names.data());

    DEVHANDLE hDev = nullptr;
    if (!SKF_STEP(skf, SKF_ConnectDev, names.data(), &hDev)) return false;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    HANDLE hHash = nullptr;
    char appName[] = "SKFDEMO";
    char containerName[] = "demo";
    ULONG ulRetries = 0;
    BYTE exported[sizeof(ECCPUBLICKEYBLOB)] = {};
    ULONG ulExported = sizeof exported;
    // sizeof counts the terminating NUL, so the length passed to SKF_DigestInit is 17 - 1 = 16
    // bytes.
    BYTE signerId[] = "1234567812345678";
    BYTE hash[32] = {};
    ULONG ulHashLen = sizeof hash;
    // The && chain stops at the first failing step; the handles of later steps stay null, which is
    // what the closing calls below test.
    const bool bSigned =
        SKF_STEP(skf, SKF_CreateApplication, hDev, appName, args.adminPin, kPinRetries,
                 args.userPin, kPinRetries, SECURE_USER_ACCOUNT, &hApp) &&
        SKF_STEP(skf, SKF_VerifyPIN, hApp, USER_TYPE, args.userPin, &ulRetries) &&
        SKF_STEP(skf, SKF_CreateContainer, hApp, containerName, &hContainer) &&
        SKF_STEP(skf, SKF_GenECCKeyPair, hContainer, SGD_SM2_1, publicKey) &&
        SKF_STEP(skf, SKF_ExportPublicKey, hContainer, TRUE, exported, &ulExported) &&
        SKF_STEP(skf, SKF_DigestInit, hDev, SGD_SM3, publicKey, signerId,
                 ULONG{sizeof signerId - 1},
                 &hHash) &&
        SKF_STEP(skf, SKF_Digest, hHash, const_cast<BYTE*>(message.data()),
                 static_cast<ULONG>(message.size()), hash, &ulHashLen) &&
        SKF_STEP(skf, SKF_ECCSignData, hContainer, hash, ulHashLen, signature);
    // The exported blob must be exactly as large as the structure and equal, byte for byte, to the
    // key that SKF_GenECCKeyPair returned.
    if (bSigned && (ulExported != sizeof exported ||
                    std::memcmp(exported, publicKey, sizeof exported) != 0)) {
        std::fprintf(stderr, "the exported public key is not the generated one\n");
        return false;
    }
    // Handles close in the reverse order of opening; failures here are printed but do not change
    // the result.
    if (hHash) SKF_STEP(skf, SKF_CloseHandle, hHash);
    if (hContainer) SKF_STEP(skf, SKF_CloseContainer, hContainer);
    if (hApp) SKF_STEP(skf, SKF_CloseApplication, hApp);
    SKF_STEP(skf, SKF_DisConnectDev, hDev);
    return bSigned;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: skfdemo LIBRARY ADMIN_PIN USER_PIN MESSAGE PUBLIC_PEM "
                     "SIGNATURE_DER\n");
        return 2;
    }
    // Line buffering makes each step line appear as soon as it is printed, in order with the
    // failure lines on stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Arguments args{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
    std::vector<BYTE> message;
    if (!ReadFile(args.message, &message)) {
        std::fprintf(stderr, "cannot read %s\n", args.message);
        return 1;
    }
    const SkfLibrary skf(args.library);
    if (!skf.IsLoaded()) {
        std::fprintf(stderr, "cannot load %s: %s\n", args.library, dlerror());
        return 1;
    }
    ECCPUBLICKEYBLOB publicKey{};
    ECCSIGNATUREBLOB signature{};
    // The PEM and DER files are written only after the key has signed.
    if (!SignOnFirstKey(skf, args, message, &publicKey, &signature)) return 1;

    const std::string pem = Sm2PublicKeyPem(publicKey);
    const std::vector<std::uint8_t> der = Sm2SignatureDer(signature);
    if (!WriteFile(args.publicPem, pem.data(), pem.size()) ||
        !WriteFile(args.signatureDer, der.data(), der.size())) {
        std::fprintf(stderr, "cannot write the public key or the signature\n");
        return 1;
    }
    std::printf("  public key: %s\n  signature:  %s\n", args.publicPem, args.signatureDer);
    return 0;
}
