#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

#include "manager/TokenManager.h"

namespace {

// The largest certificate value read; longer ones are left out.
constexpr CK_ULONG kValueBufferSize = 65536;
constexpr CK_ULONG kLabelBufferSize = 200;
constexpr CK_ULONG kIdBufferSize = 800;

bool IsListedStatus(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

}  // namespace

bool CTokenManager::_ReloadTokenCertificates(TokenEntry* token) {
    std::vector<std::vector<std::uint8_t>> values;
    if (!_LoadTokenCertificates(*token, &values)) return false;
    std::vector<CertEntryPtr> previous = token->certificates;
    std::vector<CertEntryPtr> read;
    for (std::vector<std::uint8_t>& value : values) {
        const auto same =
            std::find_if(previous.begin(), previous.end(),
                         [&value](const CertEntryPtr& entry) { return entry->value == value; });
        if (same != previous.end()) {
            read.push_back(*same);
            previous.erase(same);
            continue;
        }
        auto certificate = std::make_shared<CertEntry>();
        certificate->id = _NewId();
        GetCertificateNames(certificate.get(), value.data(), value.size());
        certificate->value = std::move(value);
        m_certificateMap[certificate->id] = certificate;
        read.push_back(std::move(certificate));
    }
    for (const CertEntryPtr& gone : previous) m_retiredCertificates.push_back(gone->id);
    const bool changed = read != token->certificates;
    token->certificates = std::move(read);
    return changed;
}

// Every token certificate object in the order the search gives them. An object whose value
// length is unknown or too large is left out; a status other than those of a readable
// object ends the search. False when no buffer could be had or the search itself failed:
// a key that stopped answering keeps the certificates it was shown with.
bool CTokenManager::_LoadTokenCertificates(const TokenEntry& token,
                                           std::vector<std::vector<std::uint8_t>>* values) {
    std::unique_ptr<std::uint8_t[]> value(new (std::nothrow) std::uint8_t[kValueBufferSize]);
    if (!value) return false;
    CK_BBOOL onToken = CK_TRUE;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                             {CKA_CLASS, &certificateClass, sizeof certificateClass}};
    if (m_pFunctions->C_FindObjectsInit(token.session, search, std::size(search)) != CKR_OK)
        return false;
    bool searched = true;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        if (m_pFunctions->C_FindObjects(token.session, &object, 1, &found) != CKR_OK) {
            searched = false;
            break;
        }
        if (found == 0) break;
        CK_BYTE label[kLabelBufferSize];
        CK_BYTE id[kIdBufferSize];
        CK_BBOOL isPrivate = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label},
                                     {CKA_ID, id, sizeof id},
                                     {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
                                     {CKA_VALUE, value.get(), kValueBufferSize}};
        const CK_RV rv = m_pFunctions->C_GetAttributeValue(token.session, object, attributes,
                                                           std::size(attributes));
        if (!IsListedStatus(rv)) break;
        const CK_ULONG length = attributes[3].ulValueLen;
        if (length == CK_UNAVAILABLE_INFORMATION || length > kValueBufferSize) continue;
        values->emplace_back(value.get(), value.get() + length);
    }
    m_pFunctions->C_FindObjectsFinal(token.session);
    return searched;
}
