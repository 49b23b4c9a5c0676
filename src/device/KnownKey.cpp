/*
 * Gets a key's serial text and customer id from the shared identity record of the path's node, or
 * else from the card facts opened at the path, then parses the serial-number record.
 */
#include "device/KnownKey.h"

#include "device/CardFacts.h"
#include "device/DeviceRecords.h"
#include "device/KnownIdentity.h"
#include "device/SerialRecord.h"

bool RecallKeyAt(const std::string& path, std::string* serial, std::uint16_t* customerId) {
    if (!serial || !customerId) return false;
    const NodeIdentity node = NodeIdentityOf(path);
    // An all-zero node means the path names nothing.
    if (node.inode == 0) return false;
    KnownIdentity known;
    if (!RecallIdentity(path, node, &known)) {
        CCardFacts facts;
        if (!facts.Open(path) || !facts.RecallIdentity(&known)) return false;
    }
    char text[kSerialTextSize] = {};
    if (ParseSerialRecord(known.serialRecord, text, customerId) != QXR_OK) return false;
    serial->assign(text);
    return true;
}
