// tokenpin: the security officer logs in on a key and sets the user PIN, then the user
// logs in with it, all through one read-write session.
//   tokenpin [DEVICE]
// The SO PIN and the new user PIN are read from standard input, one a line, so that no
// process listing shows them. Without a device the first HID key found is opened.
#include <cstdio>
#include <cstring>
#include <string>

#include "device/SecretBytes.h"
#include "keytoken/KeyToken.h"
#include "token/Token.h"

namespace {

using CPinLine = CSecretBytes<64>;

// A line of standard input without its line end; false for none or one too long for a PIN.
bool ReadPin(CPinLine* line, CK_ULONG* length) {
    char* text = reinterpret_cast<char*>(line->Data());
    if (!std::fgets(text, static_cast<int>(line->Size()), stdin)) return false;
    std::size_t size = std::strlen(text);
    if (size > 0 && text[size - 1] == '\n') text[--size] = '\0';
    *length = size;
    return size + 1 < line->Size();
}

int Fail(const char* step, CK_RV rv) {
    std::fprintf(stderr, "tokenpin: %s failed: 0x%08lx\n", step, rv);
    return 1;
}

int Run(ISession* session, const CPinLine& soPin, CK_ULONG soPinLength, const CPinLine& userPin,
        CK_ULONG userPinLength) {
    CK_RV rv = session->SwitchToCurrentApp(0);
    if (rv != CKR_OK) return Fail("making the application current", rv);
    rv = session->Login(CKU_SO, soPin.Data(), soPinLength);
    if (rv != CKR_OK) return Fail("the SO login", rv);
    std::printf("SO logged in\n");
    rv = session->InitPIN(userPin.Data(), userPinLength);
    if (rv != CKR_OK) return Fail("setting the user PIN", rv);
    std::printf("user PIN set\n");
    rv = session->Logout();
    if (rv != CKR_OK) return Fail("the SO logout", rv);
    rv = session->Login(CKU_USER, userPin.Data(), userPinLength);
    if (rv != CKR_OK) return Fail("the user login", rv);
    std::printf("user logged in\n");
    return 0;
}

int Run(const std::string& device) {
    CPinLine soPin;
    CPinLine userPin;
    CK_ULONG soPinLength = 0;
    CK_ULONG userPinLength = 0;
    if (!ReadPin(&soPin, &soPinLength) || !ReadPin(&userPin, &userPinLength)) {
        std::fprintf(stderr, "tokenpin: the SO PIN and the user PIN are expected on input\n");
        return 2;
    }
    std::string path;
    IToken* token = nullptr;
    const char* failure = nullptr;
    const QXR status = OpenKeyToken(device, &path, &token, &failure);
    if (status != QXR_OK) {
        std::fprintf(stderr, "tokenpin: %s %s: 0x%08x\n", path.c_str(), failure, status);
        return 1;
    }
    ISession* session = nullptr;
    const CK_RV rv =
        token->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    const int result = rv == CKR_OK ? Run(session, soPin, soPinLength, userPin, userPinLength)
                                    : Fail("opening a session", rv);
    token->CloseAllSessions();
    token->Release();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: tokenpin [DEVICE] < SO PIN and new user PIN, one a line\n");
        return 2;
    }
    LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr);
    const int result = Run(argc == 2 ? argv[1] : "");
    LibraryAttachDetach(nullptr, LIBRARY_DETACH, nullptr);
    return result;
}
