// The communication file of a virtual key in this process: what the SD transport writes
// and reads goes straight to the key's card side, and the test can spoil either way.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "device/transports/SdCommBlock.h"
#include "device/transports/SdFilePort.h"
#include "virtualkey/doors/SdKeyDevice.h"

struct SdMedium {
    explicit SdMedium(CardProfile profile = CardProfile::G3) : card(profile), device(card) {}

    // Writes the key's placeholder file into folder, as its card's root holds it.
    void WritePlaceholder(const std::filesystem::path& folder) {
        std::vector<std::uint8_t> image(device.FileSize());
        device.Read(0, image);
        std::ofstream(folder / "PlaceHolder.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }

    CVirtualCard card;
    CSdKeyDevice device;
    std::vector<std::vector<std::uint8_t>> written;  // every block the host wrote
    std::uint32_t reads = 0;
    int openError = 0;
    int writeError = 0;
    int readError = 0;
    std::optional<std::vector<std::uint8_t>> answer;  // read in place of the key's
};

class CVirtualSdFile : public ISdFilePort {
public:
    explicit CVirtualSdFile(std::shared_ptr<SdMedium> medium) : m_medium(std::move(medium)) {}

    int Open(const char*) override { return m_medium->openError; }
    void Close() override {}
    int WriteBlock(std::uint32_t offset, const std::uint8_t* block) override {
        m_medium->written.emplace_back(block, block + kSdBlockSize);
        if (m_medium->writeError) return m_medium->writeError;
        return m_medium->device.Write(offset, {block, kSdBlockSize}) < 0 ? EIO : 0;
    }
    int ReadBlock(std::uint32_t offset, std::uint8_t* block) override {
        ++m_medium->reads;
        if (m_medium->readError) return m_medium->readError;
        if (m_medium->answer) {
            std::copy(m_medium->answer->begin(), m_medium->answer->end(), block);
            return 0;
        }
        return m_medium->device.Read(offset, {block, kSdBlockSize}) == kSdBlockSize ? 0 : EIO;
    }

private:
    std::shared_ptr<SdMedium> m_medium;
};
