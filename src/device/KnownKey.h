// Who the key at a device path is, as far as this process knows without opening it.
#pragma once

#include <cstdint>
#include <string>

// The serial number (text) and customer identifier of the key at path: from this user's
// record of the path while this process watches the keys, or else from the card facts of
// the node the path names now. What the facts tell any user of the key may have written:
// it lists the key, and the key is asked before a token or a connection uses it. False
// when neither tells or the path names no node: the key is opened then.
bool RecallKeyAt(const std::string& path, std::string* serial, std::uint16_t* customerId);
