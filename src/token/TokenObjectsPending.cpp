// The token object list is rebuilt from the card with its own work. Until then it holds
// the objects added in this process, which the token owns.
#include <algorithm>

#include "token/CardToken.h"
#include "token/objects/IObject.h"

void CToken::DestroyTokenObject(IObject* object) {
    const auto found = std::find(m_tokenObjects.begin(), m_tokenObjects.end(), object);
    if (found == m_tokenObjects.end()) return;
    if (object->Destroy() != CKR_OK) return;
    m_tokenObjects.erase(found);
    NotifyObjectChanged();
}

void CToken::AddTokenObject(IObject* object) {
    if (!object) return;
    m_tokenObjects.push_back(object);
    NotifyObjectChanged();
}

std::list<IObject*>& CToken::GetTokenObjectList(std::uint32_t) { return m_tokenObjects; }

QXR CToken::RemoveObjectsByFID(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

void CToken::ClearTokenObjects() {
    _DeleteTokenObjects();
    NotifyObjectChanged();
}
