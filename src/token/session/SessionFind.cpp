// The object search of a session, and the handles it made known.
#include <algorithm>

#include "platform/Log.h"
#include "token/manager/ITokenMgr.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/ObjectQueries.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

namespace {

// Vendor-defined classes are not searched for.
bool NamesVendorClass(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return std::any_of(attributes, attributes + count, [](const CK_ATTRIBUTE& attribute) {
        CK_ULONG objectClass = 0;
        return attribute.type == CKA_CLASS && ReadTemplateULong(attribute, &objectClass) &&
               objectClass >= CKO_VENDOR_DEFINED;
    });
}

}  // namespace

// Takes a snapshot of the matching handles, session objects first and then the token's, for
// FindObjects to hand out; the search stays active until FindObjectsFinal.
CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    QXLOG_DBG("\tEnter %s.", "CSession::FindObjectsInit");
    m_knownHandles.clear();
    if (m_bFindActive) {
        QXLOG_ERR("CSession::FindObjectsInit return CKR_OPERATION_ACTIVE. m_bFindActive=%d",
                  static_cast<int>(m_bFindActive));
        return CKR_OPERATION_ACTIVE;
    }
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    // A template asking for a vendor-defined class is refused outright instead of matching
    // nothing.
    if (NamesVendorClass(attributes, count)) return CKR_ATTRIBUTE_VALUE_INVALID;

    std::list<IObject*> candidates;
    for (IObject* object : m_sessionObjects)
        if (object->IsMatch(attributes, count)) candidates.push_back(object);
    for (IObject* object : m_pIToken->GetTokenObjectList(1))
        if (object->IsMatch(attributes, count)) candidates.push_back(object);
    // A security officer does not see private objects either.
    const bool seesPrivate = _IsUserSession();
    // Private objects are dropped for any session that is not a user session.
    for (IObject* object : candidates) {
        if (!seesPrivate && IsPrivateObject(*object)) continue;
        // Each handle goes into both lists: m_foundHandles is used up by FindObjects, while
        // m_knownHandles stays for FindSessionObject until the next search or FindObjectsFinal.
        m_foundHandles.push_back(object->GetHandle());
        m_knownHandles.push_back(object->GetHandle());
    }
    m_bFindActive = true;
    QXLOG_DBG("\tExit %s. rv = 0x%08x", "CSession::FindObjectsInit", 0u);
    return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count) {
    // The count is zeroed first so a refused call still reports no handles, when a count was
    // given.
    if (count) *count = 0;
    if (!objects || !maxCount || !count) return CKR_ARGUMENTS_BAD;
    if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
    // A found object destroyed since, here or in another session, is no longer known to the
    // token manager: its handle is passed over.
    ITokenMgr* manager = GetITokenMgr();
    CK_ULONG written = 0;
    // Handles are taken from the front, so calls resume where the last stopped: with three found
    // and maxCount 2, the calls give 2, then 1, then 0.
    while (written < maxCount && !m_foundHandles.empty()) {
        const std::uint32_t handle = m_foundHandles.front();
        m_foundHandles.pop_front();
        // A skipped handle is still consumed and does not count toward maxCount.
        if (!manager->GetObject(handle)) continue;
        objects[written] = handle;
        QXLOG_DBG("\t  FindObjects-Handle(%d):0x%08x", static_cast<int>(written), handle);
        ++written;
    }
    *count = written;
    return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
    if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
    m_foundHandles.clear();
    m_knownHandles.clear();
    m_bFindActive = false;
    return CKR_OK;
}

// CKR_OK only for a handle the current search made known; a nonzero remove erases the first
// matching entry, so a later call for it fails.
CK_RV CSession::FindSessionObject(std::uint32_t handle, std::uint32_t remove) {
    const auto known = std::find(m_knownHandles.begin(), m_knownHandles.end(), handle);
    if (known == m_knownHandles.end()) return CKR_OBJECT_HANDLE_INVALID;
    if (remove) m_knownHandles.erase(known);
    return CKR_OK;
}
