// The card's state as text for people (the program's "show").
#pragma once

#include <string>

#include "virtualkey/card/CardState.h"

std::string DescribeCardState(const CardState& state);
