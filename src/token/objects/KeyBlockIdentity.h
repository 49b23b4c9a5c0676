// The subject and identifier a container record's key block keeps for a key pair, as the
// key objects show them.
#pragma once

#include <array>
#include <cstdint>

#include "token/container/ContainerLayout.h"
#include "token/objects/KeySubject.h"
#include "token/objects/ObjKey.h"

// The identifier field and the subject of a key block, to and from a key object's fields;
// a field read from the card never gives more than it can hold.
void PutKeyBlockId(ContainerKeyBlock* block, const std::array<std::uint8_t, kKeyIdSize>& id);
void GetKeyBlockId(const ContainerKeyBlock& block, std::array<std::uint8_t, kKeyIdSize>* id);
void PutKeyBlockSubject(ContainerKeyBlock* block, const KeySubject& subject);
void GetKeyBlockSubject(const ContainerKeyBlock& block, KeySubject* subject);
inline bool HasKeyBlockId(const ContainerKeyBlock& block) { return KeyBlockIdLength(block) != 0; }
inline bool HasKeyBlockSubject(const ContainerKeyBlock& block) { return block.subject[0] != 0; }
// The subject and identifier a key half shows: each the pair's own, else the one of the key
// block the object list was made with (when given), else none.
void GetKeyIdentity(const ContainerKeyBlock& block, const ContainerKeyBlock* listed,
                    KeySubject* subject, std::array<std::uint8_t, kKeyIdSize>* id);
