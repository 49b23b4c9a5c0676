// The RSA private keys callers wrap for import arrive as PKCS#1 RSAPrivateKey DER; a small BER
// decoder of fixed size reads them into an RSAPRIVATEKEYBLOB. Every call decodes into a node
// pool of its own, so that imports on several keys at once share nothing.
#pragma once

#include <cstdint>

#include "skf/SKF.h"

// The most elements one decoding holds; an RSAPrivateKey has ten.
inline constexpr std::uint32_t kBerPoolNodes = 15;
// The deepest nesting of constructed elements the decoder follows.
inline constexpr std::uint32_t kBerMaxDepth = 128;

enum BerLengthForm : std::uint8_t {
    BER_LENGTH_SHORT = 1,
    BER_LENGTH_LONG = 2,
    BER_LENGTH_INDEFINITE = 3,
};

// The decoder's results; the tree decoded up to a failure stays linked.
enum BerStatus : int {
    BER_OK = 0,
    BER_TRUNCATED = 1,
    BER_LENGTH_OVERFLOW = 3,
    BER_EMPTY = -1,
    BER_TAG_OVERFLOW = -3,
    BER_POOL_EXHAUSTED = -4,
    BER_INDEFINITE_PRIMITIVE = -6,
    BER_TOO_DEEP = -8,
};

struct BerNode {
    std::uint8_t cls = 0;          // the identifier's two top bits: 0x00, 0x40, 0x80, 0xC0
    std::uint8_t constructed = 0;  // 0x20 when constructed
    std::uint32_t tag = 0;
    std::uint8_t lengthForm = 0;
    std::uint32_t length = 0;  // declared; an indefinite length once its end is found
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;  // the content octets there are, at most length
    BerNode* next = nullptr;
    BerNode* child = nullptr;
    bool endOfContents = false;
};

// The nodes of one decoding, handed out in order.
class CBerNodePool {
public:
    BerNode* Take();

private:
    BerNode m_nodes[kBerPoolNodes];
    std::uint32_t m_used = 0;
};

// The reader over one scope: the octets [pos, end).
struct BerReader {
    const std::uint8_t* pos;
    const std::uint8_t* end;
};

int BerDecodeIdentifier(BerNode* node, BerReader* reader);
int BerDecodeLength(BerReader* reader, std::uint32_t* length);
// Decodes the element at the reader's position; *node is null when the scope is used up.
int BerDecodeNode(CBerNodePool* pool, BerReader* reader, BerNode** node);
// The elements of the buffer as a tree: siblings through next, contents through child.
int BerDecodeTree(CBerNodePool* pool, const std::uint8_t* buffer, std::uint32_t length,
                  BerNode** root);
// Copies the INTEGER after node right-aligned into the field, dropping one leading zero
// octet; the copied node, or null when there is none, it was cut short or it is wider than
// the field.
const BerNode* BerCopyInteger(std::uint8_t* field, std::uint32_t width, const BerNode* node);

// A PKCS#1 RSAPrivateKey of 1024 or 2048 bits as a blob: SAR_OK, SAR_FAIL when the input is
// no BER element with contents, SAR_INDATAERR when its integers are missing, cut short,
// wider than the key's size allows (the modulus and private exponent its size, the primes,
// their exponents and the coefficient half of it) or of another size.
ULONG GetRsaPriKeyFromAsn1(const std::uint8_t* der, std::uint32_t length, RSAPRIVATEKEYBLOB* blob,
                           ULONG* bits);
