// Montgomery multiplication on raw limbs: for an odd modulus m of n limbs and
// R = 2^(64 n), Mul gives a * b / R mod m and Square a * a / R mod m. Inputs are below m;
// the result may be an input. scratch holds 2 n limbs and keeps intermediate products.
#pragma once

#include <cstddef>
#include <cstdint>

struct MontgomeryKernels {
    void (*Mul)(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* b,
                const std::uint64_t* modulus, std::uint64_t modulusInverse, std::size_t limbs,
                std::uint64_t* scratch);
    void (*Square)(std::uint64_t* result, const std::uint64_t* a, const std::uint64_t* modulus,
                   std::uint64_t modulusInverse, std::size_t limbs, std::uint64_t* scratch);
    // result = entry index of a fixed window's table (FixedWindow.h) of residues stride
    // limbs apart, in constant time.
    void (*Select)(std::uint64_t* result, const std::uint64_t* entries, std::size_t stride,
                   std::size_t limbs, std::uint64_t index);
};

// Kernels unrolled for the sizes of RSA-1024 and RSA-2048 and their primes; any other
// size gets the general ones.
MontgomeryKernels SelectMontgomeryKernels(std::size_t limbs);

// -m^-1 mod 2^64 for the odd lowest limb of m.
std::uint64_t MontgomeryInverse(std::uint64_t lowestLimb);
