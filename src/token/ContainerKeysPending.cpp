// The keys and certificates of a container are built with their own work. Until then
// none is made, read or written.
#include "token/Container.h"

// Each method here returns QXR_NOT_IMPLEMENTED without reading its arguments, and nothing on the
// token changes.
QXR CContainer::ImportRootCert(const std::uint8_t*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

// The output buffer and its length pointer are left as passed, so a caller asking for the size
// gets no length back.
QXR CContainer::ExportCert(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// A non-null out pointer is set to null, so a caller that ignores the status finds nullptr rather
// than a leftover value.
QXR CContainer::GenAsymKeyPair(STDALGID, std::uint32_t, IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::GetUserKey(std::uint32_t, IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::GenSessionKey(STDALGID, std::uint32_t, IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::ImportSessionKey(STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                 IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::ImportTmpPubKey(STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::ImportKeyPair(STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t,
                              const std::uint8_t*, std::uint32_t, IKey** key) {
    if (key) *key = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

// No key parameter is read or changed, and the key argument is not examined even when it is null.
QXR CContainer::SetKeyParam(IKey*, std::uint32_t, const std::uint8_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::GetKeyParam(IKey*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// The hash object passed in is left unchanged.
QXR CContainer::SM2ZHash(IHash*, IKey*, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// No container is deleted.
QXR CContainer::__DeleteSameTypeContainersExcept(std::uint32_t, const char*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainer::ImportCertForKey(IKey*, const std::uint8_t*) { return QXR_NOT_IMPLEMENTED; }

// The length pointer is not written.
QXR CContainer::ReadCertForKey(IKey*, std::uint8_t*, std::uint32_t*) { return QXR_NOT_IMPLEMENTED; }
