#include "virtualkey/program/Pkcs11Format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "device/Device.h"
#include "token/token/FormatInfo.h"
#include "virtualkey/card/CardProfile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAppSize = 0x4000;
constexpr std::uint32_t kSoTries = 8;
constexpr std::uint32_t kUserTries = 5;
constexpr const char* kAppName = "APP";
// Names only the device mutex of the formatting device.
constexpr const char* kFormattingPath = "virtualkey-format";

// The device layer's commands go straight to the card in this process.
class CFormattingDevice : public CDevice {
public:
    explicit CFormattingDevice(CVirtualCard& card) : m_card(card) {}

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t) override {
        const Bytes answer = m_card.Transmit(apdu, length);
        if (answer.size() < 2) {
            *replyLength = 0;
            return QXR_RECV_FAILED;
        }
        const std::size_t dataLength = answer.size() - 2;
        if (dataLength > *replyLength) {
            *replyLength = 0;
            return QXR_BUFFER_TOO_SMALL;
        }
        std::copy_n(answer.begin(), dataLength, reply);
        *replyLength = static_cast<std::uint32_t>(dataLength);
        return CardStatusToQXR(answer[dataLength], answer[dataLength + 1]);
    }

private:
    CVirtualCard& m_card;
};

Bytes Command(std::initializer_list<std::uint8_t> header, const Bytes& data) {
    Bytes command(header);
    command.push_back(static_cast<std::uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

Bytes FileId(std::uint16_t id) {
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

bool FirstGeneration(const CVirtualCard& card) {
    return UsesFirstGenerationForms(card.State().identity.cosVersion);
}

// The EF creation data: type, id, size, read and write rights, then the generation's closing.
Bytes EfCreation(const CVirtualCard& card, std::uint8_t type, std::uint16_t id,
                 std::uint16_t size) {
    return {type,
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size),
            0xF0,
            0xF0,
            0x00,
            0x00,
            static_cast<std::uint8_t>(FirstGeneration(card) ? 0xFF : 0x00),
            0x00};
}

bool Succeeds(CVirtualCard& card, const Bytes& command) {
    const Bytes answer = card.Transmit(command.data(), command.size());
    return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
}

// An EF of the MF, readable and writable by anyone, holding content.
bool WriteMFFile(CVirtualCard& card, std::uint16_t id, std::uint16_t size, const void* content,
                 std::size_t length) {
    const Bytes fid = FileId(id);
    if (!Succeeds(card, Command({0x80, 0xE0, 0x02, 0x00}, EfCreation(card, 0x00, id, size))) ||
        !Succeeds(card, Command({0x00, 0xA4, 0x00, 0x00}, fid)))
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(content);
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

// The MF's key file with its two records: the device-authentication key and device key A,
// under which the key takes a new device-authentication key.
bool WriteMFKeys(CVirtualCard& card) {
    constexpr std::uint8_t kEfTypeKeyFile = 0x1E;
    constexpr std::uint16_t kKeyFileSize = 768;
    CCardKey keyA;
    if (!Succeeds(card, Command({0x80, 0xE0, 0x02, 0x00},
                                EfCreation(card, kEfTypeKeyFile, 0x0000, kKeyFileSize))) ||
        DeriveDeviceKey(DEVICE_KEY_A, &keyA) != QXR_OK)
        return false;
    const auto record = [](std::uint8_t type, const std::uint8_t* key) {
        Bytes data = {type, 0xF0, 0x22, 0xFF, 0x12};
        data.insert(data.end(), key, key + kCardKeyLength);
        return Command({0x80, 0xD4, 0x01, 0x00}, data);
    };
    return Succeeds(card,
                    record(0x3F, reinterpret_cast<const std::uint8_t*>(kDefaultDevAuthKey))) &&
           Succeeds(card, record(0xF9, keyA.Data()));
}

bool WriteFormat(CVirtualCard& card) {
    const std::string mfName = "1PAY.SYS.DDF01";
    // Creation bytes B, C and A, in the generation's layout.
    Bytes mf = FirstGeneration(card) ? Bytes{0x3F, 0x00, 0x00, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00}
                                     : Bytes{0x3F, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00, 0x00};
    mf.insert(mf.end(), mfName.begin(), mfName.end());
    if (FirstGeneration(card)) mf.push_back(0x00);
    if (!Succeeds(card, Command({0x80, 0xE0, 0x00, 0x00}, mf))) return false;

    FormatInfo record{};
    record.formatted = 1;
    record.interfaces = API_TYPE_PKCS11 | API_TYPE_CSP | API_TYPE_GM;
    record.commonAppModel = COMMON_MODEL_FIRSTAPP;
    for (std::size_t i = 0; i < sizeof record.appSize; ++i)
        record.appSize[i] = static_cast<std::uint8_t>(kAppSize >> (8 * i));
    AppInfo directory{};
    AppInfoEntry& app = directory.entries[0];
    std::memcpy(app.name, kAppName, std::strlen(kAppName));
    for (std::size_t i = 0; i < sizeof app.size; ++i)
        app.size[i] = static_cast<std::uint8_t>(kAppSize >> (8 * i));
    std::fill(std::begin(app.marker), std::end(app.marker), 0xFF);
    return WriteMFKeys(card) && WriteMFFile(card, FID_FORMAT_INFO, 256, &record, sizeof record) &&
           WriteMFFile(card, FID_APP_INFO, sizeof directory, &directory, sizeof directory) &&
           Succeeds(card, Command({0x00, 0xA4, 0x00, 0x00}, FileId(FID_MF)));
}

QXR CreateApplication(CVirtualCard& card, const Pkcs11Format& format) {
    IDevice* device = nullptr;
    QXR status = CDevice::OpenAndInit(std::make_unique<CFormattingDevice>(card), kFormattingPath, 0,
                                      &device);
    if (status != QXR_OK) return status;
    status = device->SelectFile(FID_MF);
    if (status == QXR_OK)
        status = device->CreateApp(FID_FIRST_COMMON_APP, kAppSize, 0, 0, format.soPin.c_str(),
                                   kSoTries, format.userPin.c_str(), kUserTries);
    device->Release();
    DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
    return status;
}

}  // namespace

bool FormatForPkcs11(CVirtualCard& card, const Pkcs11Format& format, std::string* fault) {
    if (!WriteFormat(card)) {
        *fault = "the format record could not be written";
        return false;
    }
    const QXR status = CreateApplication(card, format);
    if (status != QXR_OK) {
        char text[80];
        std::snprintf(text, sizeof text, "the application could not be made (0x%08X)", status);
        *fault = text;
        return false;
    }
    return true;
}
