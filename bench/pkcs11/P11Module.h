// A PKCS#11 module under test: loaded by path, with the label of the token the benchmark
// drives (the slot id is looked up by it, as some modules choose it at random) and the
// token's user PIN.
#pragma once

#include <string>

#include "pkcs11/Pkcs11Types.h"

class CP11Module {
public:
    CP11Module(std::string name, std::string path, std::string tokenLabel, std::string userPin)
        : m_strName(std::move(name)),
          m_strPath(std::move(path)),
          m_strTokenLabel(std::move(tokenLabel)),
          m_strUserPin(std::move(userPin)) {}
    ~CP11Module();
    CP11Module(const CP11Module&) = delete;
    CP11Module& operator=(const CP11Module&) = delete;

    // Loads the module; false with the reason in *fault.
    bool Load(std::string* fault);
    // Finds the token's slot with the module initialised for the search only.
    bool FindTokenSlot(std::string* fault);
    // Gives an empty token the objects every benchmark runs beside: an RSA-2048 and an
    // RSA-1024 pair generated on it, a certificate and five data objects.
    bool PrepareObjects(std::string* fault);
    // A read-write session logged in as the user, and the RSA-2048 private key's handle.
    CK_RV OpenUserSession(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* privateKey) const;
    // In a user session: an RSA-2048 pair generated and a certificate stored, labelled from
    // label, then all three objects destroyed again, as a program enrolling its user does
    // without filling the key.
    CK_RV MakeAndRemoveCertifiedPair(CK_SESSION_HANDLE session, const std::string& label) const;

    const std::string& Name() const { return m_strName; }
    CK_FUNCTION_LIST* Functions() const { return m_pFunctions; }
    CK_SLOT_ID Slot() const { return m_slotID; }
    const std::string& UserPin() const { return m_strUserPin; }

private:
    std::string m_strName;
    std::string m_strPath;
    std::string m_strTokenLabel;
    std::string m_strUserPin;
    void* m_pHandle = nullptr;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
    CK_SLOT_ID m_slotID = 0;
};
