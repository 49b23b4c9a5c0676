// A host that crashes while the module holds its secrets. It reads, from its standard
// input, a user PIN, a 16-byte AES key, a private value and the eight numbers of an RSA key
// (n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p), one line each, in hexadecimal. It
// logs in to the first token, stores the value as a private data object and the RSA key as
// a token private key, makes a sensitive AES session key and a session copy of the RSA key
// in a second session and encrypts with the AES key, logs out, closes the first session and
// wipes its own copies of them all; then, in FOLDER with an unlimited core size, it aborts.
// The second session stays open: its keys are still the module's.
//   p11_crash_with_secrets MODULE FOLDER
#include <dlfcn.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkcs11/Pkcs11Types.h"

namespace {

constexpr std::size_t kMaxLine = 256;

// One line of hexadecimal from the standard input, as bytes; its length, 0 on a fault.
std::size_t ReadHexLine(unsigned char* bytes, std::size_t room) {
    char text[2 * kMaxLine + 2] = {};
    std::size_t length = 0;
    while (length + 1 < sizeof text) {
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
        text[length++] = c;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < length && count < room; i += 2) {
        const char pair[3] = {text[i], text[i + 1], 0};
        bytes[count++] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
    }
    ::explicit_bzero(text, sizeof text);
    return count;
}

int Fail(int code) {
    std::printf("fault %d\n", code);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    unsigned char pin[kMaxLine], key[kMaxLine], value[kMaxLine];
    const std::size_t pinLength = ReadHexLine(pin, sizeof pin);
    const std::size_t keyLength = ReadHexLine(key, sizeof key);
    const std::size_t valueLength = ReadHexLine(value, sizeof value);
    if (!pinLength || keyLength != 16 || !valueLength) return Fail(3);
    constexpr CK_ATTRIBUTE_TYPE kRsaNumbers[] = {
        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
        CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    constexpr std::size_t kRsaCount = sizeof kRsaNumbers / sizeof kRsaNumbers[0];
    unsigned char rsa[kRsaCount][kMaxLine];
    std::size_t rsaLengths[kRsaCount];
    for (std::size_t i = 0; i < kRsaCount; ++i)
        if (!(rsaLengths[i] = ReadHexLine(rsa[i], sizeof rsa[i]))) return Fail(3);

    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return Fail(4);
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!getFunctionList || getFunctionList(&f) != CKR_OK) return Fail(5);
    if (f->C_Initialize(nullptr) != CKR_OK) return Fail(6);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return Fail(7);
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    CK_SESSION_HANDLE first = 0, second = 0;
    if (f->C_OpenSession(slot, flags, nullptr, nullptr, &first) != CKR_OK ||
        f->C_OpenSession(slot, flags, nullptr, nullptr, &second) != CKR_OK)
        return Fail(8);
    if (f->C_Login(first, CKU_USER, pin, pinLength) != CKR_OK) return Fail(9);
    ::explicit_bzero(pin, sizeof pin);

    CK_OBJECT_CLASS dataClass = CKO_DATA, secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    char dataLabel[] = "crash private data";
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_LABEL, dataLabel, sizeof dataLabel - 1},
                           {CKA_VALUE, value, valueLength}};
    CK_OBJECT_HANDLE made = 0;
    if (f->C_CreateObject(first, data, 5, &made) != CKR_OK) return Fail(10);
    ::explicit_bzero(value, sizeof value);

    // The RSA key on the token, and a session copy of its own that is neither.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    char rsaLabel[] = "crash imported key";
    CK_ATTRIBUTE imported[6 + kRsaCount] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                            {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                                            {CKA_TOKEN, &yes, sizeof yes},
                                            {CKA_PRIVATE, &yes, sizeof yes},
                                            {CKA_SIGN, &yes, sizeof yes},
                                            {CKA_LABEL, rsaLabel, sizeof rsaLabel - 1}};
    for (std::size_t i = 0; i < kRsaCount; ++i)
        imported[6 + i] = {kRsaNumbers[i], rsa[i], rsaLengths[i]};
    CK_OBJECT_HANDLE tokenKey = 0, sessionKeyRsa = 0;
    if (f->C_CreateObject(first, imported, 6 + kRsaCount, &tokenKey) != CKR_OK) return Fail(16);
    imported[2] = {CKA_TOKEN, &no, sizeof no};
    imported[3] = {CKA_PRIVATE, &no, sizeof no};
    if (f->C_CreateObject(second, imported, 6 + kRsaCount, &sessionKeyRsa) != CKR_OK)
        return Fail(17);
    ::explicit_bzero(rsa, sizeof rsa);

    char keyLabel[] = "crash control label";
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                             {CKA_KEY_TYPE, &aes, sizeof aes},
                             {CKA_SENSITIVE, &yes, sizeof yes},
                             {CKA_ENCRYPT, &yes, sizeof yes},
                             {CKA_LABEL, keyLabel, sizeof keyLabel - 1},
                             {CKA_VALUE, key, keyLength}};
    CK_OBJECT_HANDLE sessionKey = 0;
    if (f->C_CreateObject(second, secret, 6, &sessionKey) != CKR_OK) return Fail(11);
    ::explicit_bzero(key, sizeof key);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_BYTE block[32] = {}, cipher[32] = {};
    CK_ULONG cipherLength = sizeof cipher;
    if (f->C_EncryptInit(second, &ecb, sessionKey) != CKR_OK ||
        f->C_Encrypt(second, block, sizeof block, cipher, &cipherLength) != CKR_OK)
        return Fail(12);

    if (f->C_Logout(first) != CKR_OK || f->C_CloseSession(first) != CKR_OK) return Fail(13);
    if (::chdir(argv[2]) != 0) return Fail(14);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) return Fail(15);
    std::printf("crashing\n");
    std::fflush(stdout);
    std::abort();
}
