// The shape shared by the functions that hand their call to a session.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>

#include "pkcs11/PKCSImpl.h"
#include "token/objects/IObject.h"
#include "token/session/ISession.h"

// Checks that the library is initialised and gets the session through GetSession with the key use
// given as the template argument. It then looks up each object handle in the order given, and
// calls operation with the session and one IObject pointer per handle.
template <KeyUse use, class Operation, class... ObjectHandles>
QXR CPKCSImpl::_OnSession(CK_SESSION_HANDLE hSession, Operation&& operation,
                          ObjectHandles... hObjects) {
    // Checked at compile time: every extra argument is a CK_OBJECT_HANDLE or a HandleArgument, so
    // each of them can build the HandleArgument of the array below.
    static_assert(((std::same_as<ObjectHandles, CK_OBJECT_HANDLE> ||
                    std::same_as<ObjectHandles, HandleArgument>)&&...));
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    ISession* session = nullptr;
    // Lives until the function returns, so whatever GetSession puts here stays in place while
    // operation runs.
    std::optional<CSessionAtWork> atWork;
    status = GetSession(hSession, &session, use, &atWork);
    if (status != QXR_OK) return status;

    const std::array<HandleArgument, sizeof...(ObjectHandles)> handles{HandleArgument(hObjects)...};
    std::array<IObject*, sizeof...(ObjectHandles)> objects{};
    for (std::size_t i = 0; i < handles.size(); ++i)
        if (GetObject(handles[i].handle, &objects[i]) != QXR_OK) return handles[i].rvUnknown;
    // std::apply spreads the array into separate arguments: with two handles, operation(*session,
    // objects[0], objects[1]); with none, operation(*session) alone.
    return std::apply([&](auto*... found) -> QXR { return operation(*session, found...); },
                      objects);
}

// Finds the session with _FindSession, which is not given any key use, and keeps a CSessionAtWork
// on it until operation returns.
template <class Operation>
QXR CPKCSImpl::_OnSessionOffKey(CK_SESSION_HANDLE hSession, Operation&& operation) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    ISession* session = nullptr;
    status = _FindSession(hSession, &session);
    if (status != QXR_OK) return status;
    const CSessionAtWork atWork(*session);
    return operation(*session);
}
