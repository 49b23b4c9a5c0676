// The ";"-separated lists the exports take, and the comparisons of their pieces, which
// ignore ASCII case as the installer's names and paths do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The non-empty pieces of list cut at each ";".
std::vector<std::string> SplitNameList(std::string_view list);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// True when part occurs in text; an empty part occurs nowhere.
bool ContainsIgnoringCase(std::string_view text, std::string_view part);
