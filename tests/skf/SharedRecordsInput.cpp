/*
 * Checks the shared tables' readers against arbitrary bytes. ReadSharedRecordsInput takes the
 * first byte as table selector and sealing flag, sets this process's name prefix and sends the
 * rest through ReadTable to that family's reader; the card-facts reader is checked here. Each
 * check plants the bytes as another process's table through CTableWriter, opens the table and
 * compares its answers with what those bytes allow.
 */
#include "skf/SharedRecordsInput.h"

#include <cstring>
#include <string>

#include "device/CardFacts.h"
#include "device/cache/Cache.h"
#include "platform/Log.h"
#include "skf/SharedTableReaders.h"
#include "skf/SharedTableWriter.h"

// The facts are used only under their own layout; a hold never counts 0, and a DF read
// back is one a 16-bit id can name.
bool ReadCardFactsTable(const std::uint8_t* data, std::size_t size) {
    static const std::string kPath = "/dev/hidraw-records";
    // The bytes are cut or padded to the layout's size, so the two header words are the input's
    // first eight bytes, or zeros where it is shorter.
    const TableBytes bytes = TableFromInput(data, size, sizeof(CardFactsLayout));
    std::uint32_t header[2] = {};
    std::memcpy(header, bytes.data(), sizeof(header));
    // Own layout needs both version and size to match. Another build's shares every bit of the
    // version but the low byte, e.g. kCardFactsLayoutVersion ^ 1.
    const bool ownLayout =
        header[0] == kCardFactsLayoutVersion && header[1] == sizeof(CardFactsLayout);
    // Facts of another build's layout keep the key waiting; any other bytes start afresh.
    const bool otherBuilds =
        !ownLayout && (header[0] & 0xFFFFFF00) == (kCardFactsLayoutVersion & 0xFFFFFF00);
    CTableWriter writer(CardFactsName(kPath), {}, bytes);
    CCardFacts facts;
    // Open must fail exactly for another build's facts and succeed for every other input; a writer
    // that could not attach the memory also fails the input.
    if (!writer.Holds() || facts.Open(kPath) == otherBuilds) return false;
    std::uint16_t dfId = 0;
    const bool dfKnown = facts.CurrentDF(&dfId);
    const bool loggedIn = facts.UserLoggedIn();
    const std::uint64_t before = facts.Count();
    // A hold that sends a file-changing command moves the count, once.
    static const std::uint8_t kUpdate[] = {0x00, 0xD6, 0x00, 0x00, 0x01, 0x00};
    // Both notes fall between Take and LetGo, so the count may move only once however many
    // file-changing commands are noted.
    const QXR taken = facts.Take(false);
    facts.NoteSending(kUpdate, true, false);
    facts.NoteSending(kUpdate, true, false);
    const std::uint64_t count = facts.Count();
    facts.LetGo();
    // Another build's facts must refuse the hold, count nothing and show no DF or login.
    if (otherBuilds) return taken != QXR_OK && count == 0 && !dfKnown && !loggedIn;
    // Bytes that were started afresh must not carry over a DF or a login from the input.
    if (!ownLayout && (dfKnown || loggedIn)) return false;
    return taken == QXR_OK && count != 0 && count != before && facts.StandsAt(count) &&
           !facts.StandsAt(0);
}

namespace {

// The selector's low bits, taken modulo kTableCount, index these values, so their order decides
// which seed reaches which reader.
enum Table : std::uint8_t {
    kDevCache,
    kPinCache,
    kSessionKeyCache,
    kFormatInfoCache,
    kFileCache,
    kLargeFileIndex,
    kCardFacts,
    kObjectChanges,
    kSlots,
    kShortDevNames,
    kTableCount
};

bool ReadTable(std::uint8_t kind, const std::uint8_t* table, std::size_t length) {
    const bool sealed = (kind & kSharedRecordsSealed) != 0;
    // Clearing the sealed bit leaves 0 to 127. E.g. 0x93 gives sealed true and 0x13 = 19, and 19 %
    // 10 = 9, kShortDevNames.
    switch ((kind & ~kSharedRecordsSealed) % kTableCount) {
        case kDevCache:
            return ReadRecordCacheTable(CACHE_TYPE_DEV, table, length, sealed);
        case kPinCache:
            return ReadRecordCacheTable(CACHE_TYPE_PIN, table, length, sealed);
        case kSessionKeyCache:
            return ReadRecordCacheTable(CACHE_TYPE_SESSION_KEY, table, length, sealed);
        case kFormatInfoCache:
            return ReadRecordCacheTable(CACHE_TYPE_FORMAT_INFO, table, length, sealed);
        case kFileCache:
            return ReadFileCacheTable(table, length, sealed);
        case kLargeFileIndex:
            return ReadLargeFileIndexTable(table, length, sealed);
        case kCardFacts:
            return ReadCardFactsTable(table, length);
        case kObjectChanges:
            return ReadObjectChangeTable(table, length);
        case kSlots:
            return ReadSlotTable(table, length);
        // The modulo keeps the value below kTableCount, so only kShortDevNames reaches this
        // branch.
        default:
            return ReadShortDevNameTable(table, length);
    }
}

}  // namespace

bool ReadSharedRecordsInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte and passes.
    if (size == 0) return true;
    // The logger, made first, keeps the mutex name it has in every process.
    CLogger::GetInstance();
    CProcessNamePrefix prefix;
    const bool held = ReadTable(data[0], data + 1, size - 1);
    // A failed input ends the process under the fuzzer without the exit that removes the mutex
    // names, so they are removed here.
    if (!held) RemoveProcessMutexNames();
    return held;
}
