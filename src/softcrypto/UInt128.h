// The compiler's 128-bit integer, for the products and quotients of 64-bit limbs.
#pragma once

__extension__ typedef unsigned __int128 u128;
