// The SD transport's device object: the placeholder check, opening and closing.
#include "device/transports/DevSD.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "device/transports/SdCommBlock.h"
#include "device/transports/SdEnumeration.h"
#include "platform/Log.h"

namespace {

// Bytes of an unrecognised header that are logged: signatures and offset, nothing else.
constexpr std::size_t kLoggedHeaderBytes = 32;

// The deleter closes the placeholder file on every return path of CheckPHFileAndLoadCommOffset.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The communication file of the drive, or an empty text when the path would be too long.
std::string PlaceholderPath(const char* drive) {
    std::string path = drive;
    // A slash is added only when missing, so "/mnt/sd" and "/mnt/sd/" give the same path.
    if (!path.ends_with('/')) path += '/';
    path += kSdPlaceholderFileName;
    // The path and its terminator must fit in kMaxDevicePath bytes; callers take the empty result
    // as "too long".
    return path.size() < kMaxDevicePath ? path : std::string();
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// Uses a real direct-file port and real sleeps; the second constructor lets a caller supply both.
CDevSD::CDevSD() : CDevSD(std::make_unique<CSdDirectFile>(), SleepMilliseconds) {}

CDevSD::CDevSD(std::unique_ptr<ISdFilePort> port, SdSleep sleep)
    : m_pPort(std::move(port)), m_sleep(std::move(sleep)) {}

// __Close releases the port only when an open has succeeded, so destroying an object that was
// never opened does nothing to the port.
CDevSD::~CDevSD() { __Close(); }

std::uint32_t CDevSD::GetDevType() { return DEVICE_TYPE_SD; }

QXR CDevSD::CheckPHFileAndLoadCommOffset(const char* drive, std::uint32_t* commOffset) {
    if (!drive || !commOffset) return QXR_INVALID_PARAM;
    const std::string path = PlaceholderPath(drive);
    if (path.empty()) return QXR_INVALID_PARAM;
    // The header is checked through stdio; the exchange itself later goes through m_pPort.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return QXR_FILE_NOT_EXIST;
    if (std::fseek(file.get(), kSdHeaderOffset, SEEK_SET) != 0) return QXR_DEVICE_ERROR;
    std::uint8_t header[kSdBlockSize];
    // A file too short to hold a full block at kSdHeaderOffset gives QXR_RECV_FAILED.
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return QXR_RECV_FAILED;
    const auto offset = ReadSdCommOffset(header);
    if (!offset) {
        QXLOG_WRN("The PlaceHolderFile can not recognized!");
        QXLOG_WRN("%s",
                  SdBlockLogText("BuffInPlaceHolder-32:", header, kLoggedHeaderBytes).c_str());
        return QXR_SD_PLACEHOLDER_INVALID;
    }
    *commOffset = *offset;
    return QXR_OK;
}

QXR CDevSD::__Open(const char* path) {
    // The transport set-up is checked before the path argument.
    if (!IsSdTransportSetUp()) return QXR_SD_NOT_INITIALIZED;
    if (!path || !*path) return QXR_INVALID_PARAM;
    // Closing first means a failed open leaves the object closed, not still attached to the
    // earlier drive.
    __Close();
    // The record stays local until every step below succeeds; any early return frees it and leaves
    // m_pRecord null.
    std::unique_ptr<CommRecord> record(new (std::nothrow) CommRecord);
    if (!record) return QXR_ALLOC_FAILED;

    QXR status = CheckPHFileAndLoadCommOffset(path, &record->commOffset);
    if (status != QXR_OK) {
        QXLOG_ERR("CheckPHFileAndLoadCommOffset failed, resultInfo = 0x%08x", status);
        return status;
    }
    record->drive = path;
    record->block = AllocateSdBlock();
    if (!record->block) {
        // AllocateSdBlock yields no error code, so ENOMEM is the one logged.
        QXLOG_ERR("VirtualAlloc CommBuffer failed. LastError:0x%08x",
                  static_cast<unsigned>(ENOMEM));
        return QXR_DEVICE_MEMORY;
    }
    const std::string file = PlaceholderPath(path);
    // The port opens the same placeholder path that was just validated.
    const int error = m_pPort->Open(file.c_str());
    if (error != 0) {
        QXLOG_ERR("CreateFile %s failed. LastError:0x%08x", file.c_str(),
                  static_cast<unsigned>(error));
        return QXR_SD_OPEN_FAILED;
    }
    // Only here does the object become open; until then __SendAPDU answers QXR_INVALID_HANDLE.
    m_pRecord = std::move(record);
    return QXR_OK;
}

QXR CDevSD::__LockPort(std::uint32_t timeoutMs) {
    // Any nonzero port result becomes QXR_FAILED.
    return m_pPort->Lock(timeoutMs) == 0 ? QXR_OK : QXR_FAILED;
}

void CDevSD::__UnlockPort() { m_pPort->Unlock(); }

QXR CDevSD::__Close() {
    // The port is closed only when a record exists, so a second __Close is harmless; dropping the
    // record also drops its block.
    if (m_pRecord) m_pPort->Close();
    m_pRecord.reset();
    return QXR_OK;
}
