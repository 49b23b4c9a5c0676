/*
 * Moves a key pair's identifier and subject between a container key block and a key object's
 * fields: the object keeps the id's length in byte 0 ahead of its bytes, while the block keeps the
 * length apart.
 */
#include "token/objects/KeyBlockIdentity.h"

#include <algorithm>
#include <cstring>

void PutKeyBlockId(ContainerKeyBlock* block, const std::array<std::uint8_t, kKeyIdSize>& id) {
    // id[0] is the length, and anything longer than the block's field is cut; the field is zeroed
    // first so no earlier bytes remain.
    const std::size_t length = std::min<std::size_t>(id[0], kKeyBlockIdSize);
    std::memset(block->id, 0, sizeof block->id);
    std::memcpy(block->id, id.data() + 1, length);
    SetKeyBlockIdLength(block, static_cast<std::uint32_t>(length));
}

void GetKeyBlockId(const ContainerKeyBlock& block, std::array<std::uint8_t, kKeyIdSize>* id) {
    // A length read from the card is capped at the field's size.
    const std::size_t length = std::min<std::size_t>(KeyBlockIdLength(block), kKeyBlockIdSize);
    id->fill(0);
    (*id)[0] = static_cast<std::uint8_t>(length);
    std::memcpy(id->data() + 1, block.id, length);
}

void PutKeyBlockSubject(ContainerKeyBlock* block, const KeySubject& subject) {
    std::memset(block->subject, 0, sizeof block->subject);
    std::memcpy(block->subject, subject.bytes.data(),
                std::min<CK_ULONG>(subject.length, sizeof block->subject));
}

void GetKeyBlockSubject(const ContainerKeyBlock& block, KeySubject* subject) {
    *subject = KeySubject{};
    std::size_t length = sizeof block.subject;
    while (length && block.subject[length - 1] == 0) --length;
    std::memcpy(subject->bytes.data(), block.subject, length);
    subject->length = length;
}

void GetKeyIdentity(const ContainerKeyBlock& block, const ContainerKeyBlock* listed,
                    KeySubject* subject, std::array<std::uint8_t, kKeyIdSize>* id) {
    *subject = KeySubject{};
    id->fill(0);
    if (HasKeyBlockSubject(block))
        GetKeyBlockSubject(block, subject);
    else if (listed)
        GetKeyBlockSubject(*listed, subject);
    if (HasKeyBlockId(block))
        GetKeyBlockId(block, id);
    else if (listed)
        GetKeyBlockId(*listed, id);
}
