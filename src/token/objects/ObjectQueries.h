// What the token and the sessions ask of any object through its attributes: its class,
// whether it is private, its card file, its label, and whether it stands for a container.
#pragma once

#include <array>
#include <cstdint>
#include <list>

#include "token/objects/IObject.h"
#include "token/objects/Storage.h"

// CKO_VENDOR_DEFINED for an object that does not answer its class.
CK_OBJECT_CLASS ObjectClassOf(const IObject& object);
// False for an object that does not answer it.
bool IsPrivateObject(const IObject& object);
// False for an object that does not answer it.
bool IsTokenObject(const IObject& object);
// False, with *fileId untouched, for an object that does not answer it.
bool ReadObjectFileId(const IObject& object, std::uint16_t* fileId);

// The label as the object reads it back; empty when it has none.
struct ObjectLabel {
    std::array<char, kObjectLabelSize> text{};
    CK_ULONG length = 0;
};
ObjectLabel ObjectLabelOf(const IObject& object);

// A data object labelled "CONTAINER" stands for the key container named by its value.
bool IsContainerObject(const IObject& object);

// The object's place in the list, found by address and handle: an object that left the
// list and was freed is not taken for a newer one that got its address. The object need not
// be alive; only listed objects are asked for their handles.
std::list<IObject*>::iterator FindListedObject(std::list<IObject*>& list, const IObject* object,
                                               CK_OBJECT_HANDLE handle);
