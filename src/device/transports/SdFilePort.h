// The door to an SD key's communication file: whole 512-byte blocks at a file offset,
// written and read past the page cache so that every write reaches the key and every read
// fetches its current answer. Results are errno values (0: done).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/LockCarryingFile.h"

// A block buffer aligned for direct I/O, wiped when it is freed: it carries commands and
// answers, secrets among them.
struct SdBlockDeleter {
    void operator()(std::uint8_t* block) const;
};
using SdBlock = std::unique_ptr<std::uint8_t[], SdBlockDeleter>;
// Null when no memory is left.
SdBlock AllocateSdBlock();

class ISdFilePort {
public:
    virtual ~ISdFilePort() = default;

    virtual int Open(const char* path) = 0;
    virtual void Close() = 0;
    // block: kSdBlockSize bytes from AllocateSdBlock.
    virtual int WriteBlock(std::uint32_t offset, const std::uint8_t* block) = 0;
    virtual int ReadBlock(std::uint32_t offset, std::uint8_t* block) = 0;
    // Keeps out every other process that has the file open (PortLock.h).
    virtual int Lock(std::uint32_t /*timeoutMs*/) { return 0; }
    virtual void Unlock() {}
};

// The file opened for direct I/O (O_DIRECT).
class CSdDirectFile : public ISdFilePort {
public:
    CSdDirectFile() = default;
    ~CSdDirectFile() override { Close(); }
    CSdDirectFile(const CSdDirectFile&) = delete;
    CSdDirectFile& operator=(const CSdDirectFile&) = delete;

    int Open(const char* path) override;
    void Close() override;
    int WriteBlock(std::uint32_t offset, const std::uint8_t* block) override;
    int ReadBlock(std::uint32_t offset, std::uint8_t* block) override;
    int Lock(std::uint32_t timeoutMs) override;
    void Unlock() override;

private:
    CLockCarryingFile m_file;
};
