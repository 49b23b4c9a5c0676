// The SKF exports a test's programs call, taken from the library loaded in the child.
#pragma once

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"

// The constructor looks up every export by name in the library already loaded in the child, so a
// test's program calls the token library it loaded rather than any linked copy; each member's type
// comes from the declaration in skf/SKF.h, so calls through it are checked against that signature.
struct SkfCalls {
    explicit SkfCalls(const LoadedModule& library)
        : connect(Take<decltype(&SKF_ConnectDev)>(library, "SKF_ConnectDev")),
          createApp(Take<decltype(&SKF_CreateApplication)>(library, "SKF_CreateApplication")),
          openApp(Take<decltype(&SKF_OpenApplication)>(library, "SKF_OpenApplication")),
          closeApp(Take<decltype(&SKF_CloseApplication)>(library, "SKF_CloseApplication")),
          deleteApp(Take<decltype(&SKF_DeleteApplication)>(library, "SKF_DeleteApplication")),
          verifyPin(Take<decltype(&SKF_VerifyPIN)>(library, "SKF_VerifyPIN")),
          createContainer(Take<decltype(&SKF_CreateContainer)>(library, "SKF_CreateContainer")),
          openContainer(Take<decltype(&SKF_OpenContainer)>(library, "SKF_OpenContainer")),
          closeContainer(Take<decltype(&SKF_CloseContainer)>(library, "SKF_CloseContainer")),
          deleteContainer(Take<decltype(&SKF_DeleteContainer)>(library, "SKF_DeleteContainer")),
          generateRsa(Take<decltype(&SKF_GenRSAKeyPair)>(library, "SKF_GenRSAKeyPair")),
          signRsa(Take<decltype(&SKF_RSASignData)>(library, "SKF_RSASignData")),
          importCertificate(
              Take<decltype(&SKF_ImportCertificate)>(library, "SKF_ImportCertificate")) {}

    // Take turns the untyped address from Symbol into the exact pointer type given by decltype;
    // the cast cannot check that the name matches the type, so each member and its export name
    // must stay paired by hand.
    template <class T>
    static T Take(const LoadedModule& library, const char* name) {
        return reinterpret_cast<T>(library.Symbol(name));
    }

    decltype(&SKF_ConnectDev) connect;
    decltype(&SKF_CreateApplication) createApp;
    decltype(&SKF_OpenApplication) openApp;
    decltype(&SKF_CloseApplication) closeApp;
    decltype(&SKF_DeleteApplication) deleteApp;
    decltype(&SKF_VerifyPIN) verifyPin;
    decltype(&SKF_CreateContainer) createContainer;
    decltype(&SKF_OpenContainer) openContainer;
    decltype(&SKF_CloseContainer) closeContainer;
    decltype(&SKF_DeleteContainer) deleteContainer;
    decltype(&SKF_GenRSAKeyPair) generateRsa;
    decltype(&SKF_RSASignData) signRsa;
    decltype(&SKF_ImportCertificate) importCertificate;
};

// The SKF signatures ask for LPSTR even for names and PINs, so this casts away const to let
// literals and constants such as kTokenApp be passed; the text is only to be read through the
// result.
inline LPSTR Text(const char* text) { return const_cast<LPSTR>(text); }
