// The data-object files of the token's application on the card: reading one object,
// writing a new one into the first free file, replacing one, and removing one. The
// application must be the current DF.
#pragma once

#include <cstdint>
#include <vector>

#include "token/objects/DataObjectFile.h"
#include "token/objects/QXPkcs11Vendor.h"

class IDevice;

// Reads the file's start, then the rest of the items its header announces when they did not
// fit, and parses them. A file shorter than its header says is QXR_INVALID_DATA.
QXR ReadDataObjectFile(IDevice* device, std::uint16_t fileId, DataObjectContent* content);

// Writes a built file into the first file whose directory byte is clear, then sets that
// byte. A file found in place of a free one is left from an earlier removal: it is deleted
// and made again. CKR_DEVICE_MEMORY when all are in use, CKR_DEVICE_ERROR when the file
// cannot be made, CKR_DATA_INVALID when a write fails (the new file is deleted again and
// the directory stays as it was); a failed directory read passes its status through. The
// file of a private object is read and updated only while the user PIN is verified.
CK_RV WriteNewDataObjectFile(IDevice* device, const std::vector<std::uint8_t>& file, bool bPrivate,
                             std::uint16_t* fileId);

// Writes a built file into the first free file, as a new object does, in place of the
// object of replacedFileId: one directory write then clears the old file's byte and sets
// the new one's, and the old file is deleted last, so a writer stopped at any point leaves
// the old object or the new one, never both (a file left behind is replaced at the next
// write). The key is held throughout; QXR_MUTEX_FAILED when another process kept it past
// the wait. CKR_OBJECT_HANDLE_INVALID when the directory no longer lists the old file, and
// nothing is written; otherwise the failures of a new object's write.
CK_RV ReplaceDataObjectFile(IDevice* device, std::uint16_t replacedFileId,
                            const std::vector<std::uint8_t>& file, bool bPrivate,
                            std::uint16_t* fileId);

// Clears the file's directory byte, then deletes the file. The object is gone once the
// byte is clear: a file that cannot be deleted is left for the next writer to replace. The
// status of the directory write.
CK_RV RemoveDataObjectFile(IDevice* device, std::uint16_t fileId);
