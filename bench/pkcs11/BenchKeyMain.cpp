// p11bench_key STATEFILE LABEL: makes a virtual key formatted for every interface, with one
// application whose PINs are SO "SO-12345" and user "USER-6789", for the PKCS#11 benchmark
// to serve. The format is written with the key's creation commands, the application with
// the device layer's own, as a formatting tool would.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceLayer.h"
#include "device/VirtualCardDevice.h"
#include "token/FormatInfo.h"
#include "virtualkey/CardState.h"
#include "virtualkey/VirtualCard.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The MF's file ID; FileId gives its two bytes as {0x3F, 0x00}.
constexpr std::uint16_t kMF = 0x3F00;
constexpr std::uint32_t kAppSize = 0x4000;
constexpr const char* kSoPin = "SO-12345";
constexpr const char* kUserPin = "USER-6789";
constexpr std::uint32_t kSoTries = 8;
constexpr std::uint32_t kUserTries = 5;

// Builds a short command: the four header bytes, one length byte, then the data. The length byte
// holds only data.size() modulo 256, so data must stay under 256 bytes. WriteMFFile's 128-byte
// pieces keep to that.
Bytes Command(std::initializer_list<std::uint8_t> header, const Bytes& data) {
    Bytes command(header);
    command.push_back(static_cast<std::uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

Bytes FileId(std::uint16_t id) {
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// Success is only a reply ending in status 90 00. A reply shorter than two bytes counts as
// failure.
bool Succeeds(CVirtualCard& card, const Bytes& command) {
    const Bytes answer = card.Transmit(command.data(), command.size());
    return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
}

// An EF of the MF, readable and writable by anyone, holding content.
bool WriteMFFile(CVirtualCard& card, std::uint16_t id, std::uint16_t size, const void* content,
                 std::size_t length) {
    // The file is created and then selected, so that the UPDATE BINARY commands below write into
    // it.
    Bytes ef = {0x00};
    const Bytes fid = FileId(id);
    ef.insert(ef.end(), fid.begin(), fid.end());
    ef.insert(ef.end(), {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                         0xF0, 0xF0, 0x00, 0x00, 0x00, 0x00});
    if (!Succeeds(card, Command({0x80, 0xE0, 0x02, 0x00}, ef)) ||
        !Succeeds(card, Command({0x00, 0xA4, 0x00, 0x00}, fid)))
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(content);
    // Content goes in pieces of at most 128 bytes, each at its offset split into the high and low
    // header bytes. For example, 300 bytes go as 128 at 0x0000, 128 at 0x0080 and 44 at 0x0100. A
    // length of zero writes nothing and still succeeds.
    for (std::size_t at = 0; at < length; at += 128) {
        const std::size_t chunk = std::min<std::size_t>(128, length - at);
        const Bytes part(bytes + at, bytes + at + chunk);
        if (!Succeeds(card, Command({0x00, 0xD6, static_cast<std::uint8_t>(at >> 8),
                                     static_cast<std::uint8_t>(at)},
                                    part)))
            return false;
    }
    return true;
}

bool WriteFormat(CVirtualCard& card) {
    const std::string mfName = "1PAY.SYS.DDF01";
    // The MF's creation data is eight bytes followed by its name.
    Bytes mf = {0x3F, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00, 0x00};
    mf.insert(mf.end(), mfName.begin(), mfName.end());
    if (!Succeeds(card, Command({0x80, 0xE0, 0x00, 0x00}, mf))) return false;

    FormatInfo record{};
    record.formatted = 1;
    record.interfaces = 0x07;
    record.commonAppModel = COMMON_MODEL_FIRSTAPP;
    AppInfo directory{};
    AppInfoEntry& app = directory.entries[0];
    std::memcpy(app.name, "APP", 3);
    app.size[1] = 0x10;
    std::fill(std::begin(app.marker), std::end(app.marker), 0xFF);
    // The record goes into a 256-byte file and the directory into a file of exactly its own size.
    // Selecting the MF last leaves the card at the MF.
    return WriteMFFile(card, FID_FORMAT_INFO, 256, &record, sizeof record) &&
           WriteMFFile(card, FID_APP_INFO, sizeof directory, &directory, sizeof directory) &&
           Succeeds(card, Command({0x00, 0xA4, 0x00, 0x00}, FileId(kMF)));
}

// Opens the device layer over the same card object that main holds, so the application lands in
// the state main later saves. The device is released and the layer detached whether or not
// creation worked.
bool CreateApplication(const std::shared_ptr<CVirtualCard>& card) {
    IDevice* device = nullptr;
    if (CDevice::OpenAndInit(std::make_unique<CVirtualCardDevice>(card), "/dev/hidraw-bench-key", 0,
                             &device) != QXR_OK)
        return false;
    const bool bMade = device->SelectFile(kMF) == QXR_OK &&
                       device->CreateApp(FID_FIRST_COMMON_APP, kAppSize, 0, 0, kSoPin, kSoTries,
                                         kUserPin, kUserTries) == QXR_OK;
    device->Release();
    DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
    return bMade;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status is 2 for wrong arguments and 1 for any failure to build or save.
    if (argc != 3) {
        std::fprintf(stderr, "usage: p11bench_key STATEFILE LABEL\n");
        return 2;
    }
    CardSetup setup;
    setup.label = argv[2];
    std::string fault;
    auto state = MakeBlankCard(setup, &fault);
    if (!state) {
        std::fprintf(stderr, "p11bench_key: %s\n", fault.c_str());
        return 1;
    }
    auto card = std::make_shared<CVirtualCard>(std::move(*state));
    // Each step runs only after the one before it succeeded: the format is written before the
    // application is made, and the state is saved last.
    if (!WriteFormat(*card) || !CreateApplication(card) || card->SaveTo(argv[1]) != QXR_OK) {
        std::fprintf(stderr, "p11bench_key: the key could not be made\n");
        return 1;
    }
    return 0;
}
