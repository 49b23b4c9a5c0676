// The readers of what the kernel writes as text or names, over arbitrary bytes, for the seed
// test and the fuzz target alike: the mount table, sysfs attribute texts, the class/block
// entry a device node leads to, the identity of a USB disk built from its attributes, the
// events of the watched hidraw folder, the names of hidraw nodes and the kernel's release.
// The first byte picks the reader, the rest is its input.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a reader answers what no input may give: a mount field holding a zero byte or
// more than its line, a decoded field that its escapes do not give back, an attribute text
// not found in its contents, a block entry that leaves class/block, an identity whose words
// hold a space, a node number other than its name's, a notice no event gave, a version
// other than its release text writes.
bool ReadKernelTextInput(const std::uint8_t* data, std::size_t size);
