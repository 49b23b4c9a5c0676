// The application and file operations of the device are built with their own work; until then
// each answers QXR_NOT_IMPLEMENTED.
#include "device/CardDevice.h"

// Every argument is unnamed and ignored, so no command reaches the key and no member of the object
// changes; a failed call leaves card and object as they were.
QXR CDevice::CreateFile(std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        bool) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::CreateApp(std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t, const char*,
                       std::uint32_t, const char*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::CreateAppFiles(const char*, std::uint32_t, const char*, std::uint32_t, bool) {
    return QXR_NOT_IMPLEMENTED;
}

// The DF id is not looked at, so no application is touched whatever its value.
QXR CDevice::DeleteApplication(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::CreateContainerKeyFiles(std::uint32_t, bool, bool, bool) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::DeleteContainerKeyFiles(std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::DeleteFile(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::SelectFile(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

// Neither out nor *length is written, so a caller that reads *length after this answer still finds
// the capacity it passed in.
QXR CDevice::ReadFile(std::uint16_t, std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// SetInfoBlock with write set returns this status before it copies the block, so its kept copy
// stays as it was.
QXR CDevice::WriteFile(std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                       std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::GetCurrentDFFid(std::uint16_t*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetFileInfo(FileInfo*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::CreateCert(std::uint16_t, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::DeleteCertFile(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::EraseDF() { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::CreateBinaryFile(std::uint16_t, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }
