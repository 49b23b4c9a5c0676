#include "platform/UserFilesInput.h"

#include <span>
#include <string_view>
#include <vector>

#include "platform/BroadcastDatagram.h"
#include "platform/CertStoreEntry.h"
#include "platform/RegistryHive.h"

namespace {

bool ReadCertStoreEntry(const std::uint8_t* data, std::size_t size) {
    const auto entry = ParseCertStoreEntry(std::span(data, size));
    if (!entry) return true;
    const std::vector<std::uint8_t> written = SerialiseCertStoreEntry(*entry);
    const auto again = ParseCertStoreEntry(written);
    return again && *again == *entry;
}

bool ReadRegistryHive(const std::uint8_t* data, std::size_t size) {
    const auto hive = CRegHive::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!hive) return true;
    const std::string written = hive->Serialise();
    const auto again = CRegHive::Parse(written);
    return again && again->Serialise() == written;
}

}  // namespace

bool ReadUserFilesInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    return data[0] % 2 == 0 ? ReadCertStoreEntry(data + 1, size - 1)
                            : ReadRegistryHive(data + 1, size - 1);
}

bool ReadBroadcastDatagramInput(const std::uint8_t* data, std::size_t size) {
    ChannelMessage message;
    if (DecodeChannelDatagram(data, size, &message) != QXR_OK) return true;
    std::vector<std::uint8_t> encoded;
    if (EncodeChannelDatagram(message, &encoded) != QXR_OK) return false;
    ChannelMessage again;
    if (DecodeChannelDatagram(encoded.data(), encoded.size(), &again) != QXR_OK) return false;
    return again.kind == message.kind && again.name == message.name &&
           again.wParam == message.wParam && again.lParam == message.lParam &&
           again.data == message.data;
}
