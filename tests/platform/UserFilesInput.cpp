/*
 * Round-trip checks for the readers, shared by the seed tests and the fuzz targets. Each reader
 * parses the bytes, and input it rejects counts as passing. Input it accepts is written out again
 * and parsed a second time. The result is false only when the writer fails or the second read
 * differs from the first. ReadUserFilesInput spends its first byte choosing one of three file
 * readers, while the datagram reader takes all of the bytes.
 */
#include "platform/UserFilesInput.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "platform/BroadcastDatagram.h"
#include "platform/CertCacheSlot.h"
#include "platform/CertStoreEntry.h"
#include "platform/Certificate.h"
#include "platform/RegistryHive.h"

namespace {

bool ReadCertStoreEntry(const std::uint8_t* data, std::size_t size) {
    const auto entry = ParseCertStoreEntry(std::span(data, size));
    // Rejected input is not a failure. Only input that parsed has to survive being written and
    // read again.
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
    // The hive is compared through its written form: a second serialisation must produce exactly
    // the same text as the first.
    return again && again->Serialise() == written;
}

// A certificate cache slot: the class kept beside it, then the slot's bytes, cut or padded
// with zeros to a slot. A certificate read from it is the slot's first bytes, of a class the
// cache knows, and reads the same from the slot it is written to again.
bool ReadCertCacheSlot(const std::uint8_t* data, std::size_t size) {
    // With no bytes there is no class byte to read.
    if (size == 0) return true;
    CertCacheSlot slot{};
    // data[0] is the class, and the remaining bytes fill the zeroed slot up to its size. For
    // example, 5 bytes of input fill the first 4 bytes of the slot, and longer input is cut at the
    // slot's size.
    std::copy_n(data + 1, std::min(size - 1, slot.size()), slot.begin());
    const auto record = DecodeCertCacheSlot(slot, data[0]);
    if (!record) return true;
    // The decoded certificate must be the slot's leading bytes. A der that is longer than the slot
    // or that differs from the slot's prefix is a failure.
    if (record->der.size() > slot.size() ||
        !std::equal(record->der.begin(), record->der.end(), slot.begin()))
        return false;
    if (record->certClass != CERT_CLASS_USER && record->certClass != CERT_CLASS_AUTHORITY)
        return false;
    CertCacheSlot written{};
    if (EncodeCertCacheSlot(record->der, &written) != QXR_OK) return false;
    // The record is decoded again with the class it reported, so the class and der must both come
    // back equal.
    const auto again = DecodeCertCacheSlot(written, static_cast<std::uint8_t>(record->certClass));
    return again && *again == *record;
}

enum Reader : std::uint8_t { kCertStoreEntry, kRegistryHive, kCertCacheSlot, kReaderCount };

}  // namespace

bool ReadUserFilesInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    // The modulo spreads every byte value over the readers. For example, byte 4 gives 4 % 3 = 1,
    // the registry hive, and remainder 2 falls to the default branch.
    switch (data[0] % kReaderCount) {
        case kCertStoreEntry:
            return ReadCertStoreEntry(data + 1, size - 1);
        case kRegistryHive:
            return ReadRegistryHive(data + 1, size - 1);
        default:
            return ReadCertCacheSlot(data + 1, size - 1);
    }
}

bool ReadBroadcastDatagramInput(const std::uint8_t* data, std::size_t size) {
    ChannelMessage message;
    // A datagram that does not decode passes. Only one that decodes must encode and then decode to
    // the same kind, name, parameters and data.
    if (DecodeChannelDatagram(data, size, &message) != QXR_OK) return true;
    std::vector<std::uint8_t> encoded;
    if (EncodeChannelDatagram(message, &encoded) != QXR_OK) return false;
    ChannelMessage again;
    if (DecodeChannelDatagram(encoded.data(), encoded.size(), &again) != QXR_OK) return false;
    return again.kind == message.kind && again.name == message.name &&
           again.wParam == message.wParam && again.lParam == message.lParam &&
           again.data == message.data;
}
