// The names the kernel gives hidraw nodes: "hidraw" and the node's decimal number.
#pragma once

#include <string_view>

// The number of a node named hidrawN (N of at most nine digits); false for any other name.
bool HidNodeNumber(std::string_view name, unsigned long* number);
