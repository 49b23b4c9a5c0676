/*
 * Decodes BER into a linked tree of nodes taken from a fixed pool, then reads a PKCS#1 RSA private
 * key out of that tree. BerDecodeNode reads one element header at a time and skips only primitive
 * contents, which leaves the reader inside any constructed element. BerDecodeTree keeps a stack of
 * open constructed elements with their scope ends. It attaches each decoded node as a child or a
 * sibling and closes indefinite lengths at their end-of-contents marker. GetRsaPriKeyFromAsn1 then
 * walks the root's children with BerCopyInteger, each call copying the INTEGER that follows the
 * previous one into a blob field.
 */
#include "skf/container/KeyBlobAsn1.h"

#include <cstring>

namespace {

constexpr std::uint8_t kClassMask = 0xC0;
constexpr std::uint8_t kConstructedBit = 0x20;
constexpr std::uint8_t kShortTagMask = 0x1F;
constexpr std::uint32_t kLongTag = 0x1F;
constexpr std::uint8_t kMoreOctets = 0x80;
// A length octet of exactly 0x80 has no length octets after it: the contents run until an
// end-of-contents marker.
constexpr std::uint8_t kIndefiniteLength = 0x80;
// The two zero octets of the end-of-contents marker, subtracted when an indefinite length is
// closed.
constexpr std::uint32_t kEndOfContentsSize = 2;
// Written as AlgID into every blob this file fills.
constexpr ULONG kRsaAlgId = 0x00010000;

std::uint32_t Remaining(const BerReader& reader) {
    return static_cast<std::uint32_t>(reader.end - reader.pos);
}

// The end-of-contents marker is the element 00 00: universal class, primitive, tag 0 and short
// length 0.
bool IsEndOfContents(const BerNode& node) {
    return node.cls == 0 && !node.constructed && node.tag == 0 &&
           node.lengthForm == BER_LENGTH_SHORT && node.length == 0;
}

// A constructed element open in the walk and the end of its scope.
struct BerOpenNode {
    BerNode* node;
    const std::uint8_t* end;
};

}  // namespace

// Hands out the nodes in array order and returns null once all kBerPoolNodes are used. Each node
// is reset so that it carries no links. Nodes stay valid only as long as the pool.
BerNode* CBerNodePool::Take() {
    if (m_used == kBerPoolNodes) return nullptr;
    BerNode* node = &m_nodes[m_used++];
    *node = BerNode{};
    return node;
}

int BerDecodeIdentifier(BerNode* node, BerReader* reader) {
    // For example, 0x30 gives class 0, constructed 0x20 and tag 16, while 0x02 gives a primitive
    // with tag 2.
    const std::uint8_t octet = *reader->pos++;
    node->cls = octet & kClassMask;
    node->constructed = octet & kConstructedBit;
    node->tag = octet & kShortTagMask;
    // At least one length octet must follow the identifier.
    if (reader->pos == reader->end) return BER_TRUNCATED;
    if (node->tag != kLongTag) return BER_OK;
    node->tag = 0;
    // A long-form tag takes seven bits per octet, with the high bit set on every octet but the
    // last: 1F 81 01 gives tag 129.
    for (;;) {
        if (reader->pos == reader->end) return BER_TAG_OVERFLOW;
        const std::uint8_t next = *reader->pos++;
        // The check comes before the shift so no bits are lost; a tag needing more than 32 bits
        // fails.
        if (node->tag > (UINT32_MAX >> 7)) return BER_TAG_OVERFLOW;
        node->tag = node->tag << 7 | (next & 0x7F);
        if (!(next & kMoreOctets)) break;
    }
    return reader->pos == reader->end ? BER_TRUNCATED : BER_OK;
}

int BerDecodeLength(BerReader* reader, std::uint32_t* length) {
    // The low seven bits of the first octet count the big-endian length octets that follow: 82 01
    // 00 gives 256.
    const std::uint32_t count = *reader->pos++ & 0x7F;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (reader->pos == reader->end) return BER_TRUNCATED;
        if (value > (UINT32_MAX >> 8)) return BER_LENGTH_OVERFLOW;
        value = value << 8 | *reader->pos++;
    }
    *length = value;
    // A nonzero length with no octets left for contents is truncated, while a zero length may end
    // the buffer.
    return value != 0 && reader->pos == reader->end ? BER_TRUNCATED : BER_OK;
}

int BerDecodeNode(CBerNodePool* pool, BerReader* reader, BerNode** out) {
    *out = nullptr;
    // An empty scope yields no node, takes nothing from the pool and is not an error.
    if (Remaining(*reader) == 0) return BER_OK;
    BerNode* node = pool->Take();
    if (!node) return BER_POOL_EXHAUSTED;
    *out = node;
    int status = BerDecodeIdentifier(node, reader);
    if (status != BER_OK) return status;
    // BerDecodeIdentifier returns OK only with an octet left, so this read stays in bounds.
    const std::uint8_t first = *reader->pos;
    if (first == kIndefiniteLength) {
        node->lengthForm = BER_LENGTH_INDEFINITE;
        ++reader->pos;
    } else if (first & 0x80) {
        node->lengthForm = BER_LENGTH_LONG;
        status = BerDecodeLength(reader, &node->length);
        if (status != BER_OK) return status;
    } else {
        node->lengthForm = BER_LENGTH_SHORT;
        node->length = first;
        ++reader->pos;
        if (first != 0 && reader->pos == reader->end) return BER_TRUNCATED;
    }
    node->value = reader->pos;
    if (node->length != 0) {
        // When the declared length runs past the scope, a primitive is truncated. A constructed
        // element keeps the octets there are, so its contents can still be walked.
        if (Remaining(*reader) < node->length) {
            node->valueLength = Remaining(*reader);
            if (!node->constructed) return BER_TRUNCATED;
        } else {
            node->valueLength = node->length;
            // Only primitive contents are skipped. The reader stays at the start of a constructed
            // element's contents, so the tree walk decodes its children next.
            if (!node->constructed) reader->pos += node->length;
        }
        return BER_OK;
    }
    if (node->lengthForm == BER_LENGTH_INDEFINITE) {
        if (!node->constructed) return BER_INDEFINITE_PRIMITIVE;
        // An indefinite constructed element provisionally spans the rest of its scope;
        // BerDecodeTree sets its real length at its marker.
        node->valueLength = Remaining(*reader);
    }
    node->endOfContents = IsEndOfContents(*node);
    return BER_OK;
}

int BerDecodeTree(CBerNodePool* pool, const std::uint8_t* buffer, std::uint32_t length,
                  BerNode** root) {
    *root = nullptr;
    if (length == 0) return BER_EMPTY;
    BerReader reader{buffer, buffer + length};
    int status = BerDecodeNode(pool, &reader, root);
    if (status != BER_OK) return status;
    BerOpenNode open[kBerMaxDepth];
    std::uint32_t depth = 0;
    BerNode* current = *root;
    for (;;) {
        // link is where the next decoded node hangs: current's next for a primitive, or its child
        // for a constructed element.
        BerNode** link = &current->next;
        if (current->constructed) {
            if (depth == kBerMaxDepth) return BER_TOO_DEEP;
            // An indefinite element has no end of its own, so it inherits the enclosing scope's
            // end.
            const std::uint8_t* end = current->lengthForm == BER_LENGTH_INDEFINITE
                                          ? reader.end
                                          : current->value + current->valueLength;
            open[depth++] = {current, end};
            link = &current->child;
        }
        // The successor in document order: the next element of the innermost scope with
        // octets left, after the elements whose scopes are used up.
        BerNode* next = nullptr;
        for (;;) {
            // The reader is narrowed to the innermost open scope each round, so no element is read
            // across its parent's end.
            reader.end = depth ? open[depth - 1].end : buffer + length;
            if (Remaining(reader) == 0) {
                if (depth == 0) return BER_OK;
                // The scope is used up, so its element closes and the next node becomes that
                // element's sibling.
                link = &open[--depth].node->next;
                continue;
            }
            status = BerDecodeNode(pool, &reader, &next);
            *link = next;
            if (status != BER_OK) return status;
            BerNode* closing = depth ? open[depth - 1].node : nullptr;
            if (!next->endOfContents || !closing || closing->lengthForm != BER_LENGTH_INDEFINITE) {
                break;
            }
            // Example: for 30 80 02 01 05 00 00, the SEQUENCE's value starts at offset 2 and the
            // marker ends at 7, giving 7 − 2 − 2 = 3. The marker node is unlinked, but its pool
            // slot stays used.
            closing->length = closing->valueLength =
                static_cast<std::uint32_t>(reader.pos - closing->value - kEndOfContentsSize);
            *link = nullptr;
            link = &open[--depth].node->next;
        }
        current = next;
    }
}

// node is the element before the INTEGER, so chained calls walk the siblings in order.
const BerNode* BerCopyInteger(std::uint8_t* field, std::uint32_t width, const BerNode* node) {
    const BerNode* integer = node->next;
    // A node without value had its header cut short.
    if (!integer || !integer->value || integer->valueLength != integer->length) return nullptr;
    const std::uint8_t* value = integer->value;
    std::uint32_t valueLength = integer->valueLength;
    // A single leading zero, the sign octet of a positive INTEGER, is dropped: 129 octets starting
    // 00 fit a 128-octet field.
    if (valueLength != 0 && value[0] == 0) {
        ++value;
        --valueLength;
    }
    if (valueLength > width) return nullptr;
    // The integer is right-aligned with zeros on the left: 01 00 01 in a 4-octet field gives 00 01
    // 00 01.
    std::memset(field, 0, width - valueLength);
    if (valueLength != 0) std::memcpy(field + width - valueLength, value, valueLength);
    return integer;
}

ULONG GetRsaPriKeyFromAsn1(const std::uint8_t* der, std::uint32_t length, RSAPRIVATEKEYBLOB* blob,
                           ULONG* bits) {
    if (!der || !blob || !bits) return SAR_FAIL;
    CBerNodePool pool;
    BerNode* root = nullptr;
    // Elements beyond the pool, or after the key's integers, do not make the key unreadable.
    BerDecodeTree(&pool, der, length, &root);
    // The input must be one element with at least one child, the version.
    if (!root || !root->child) return SAR_FAIL;
    const BerNode* version = root->child;
    const BerNode* modulus = version->next;
    if (!modulus) return SAR_INDATAERR;
    ULONG size = 0;
    // The modulus octet count, including a possible sign octet, picks the size: 129 octets give
    // 1024 bits, and 256 give 2048.
    if (modulus->valueLength >= 127 && modulus->valueLength <= 129) {
        size = 1024;
    } else if (modulus->valueLength >= 255 && modulus->valueLength <= 257) {
        size = 2048;
    } else {
        return SAR_INDATAERR;
    }
    *bits = size;
    blob->AlgID = kRsaAlgId;
    blob->BitLen = size;
    // The key files take each integer at the key's size: a wider one would be cut there.
    struct Field {
        std::uint8_t* bytes;
        std::uint32_t width;
        std::uint32_t used;
    };
    // For 2048 bits, whole is 256 octets and half is 128.
    const std::uint32_t whole = size / 8;
    const std::uint32_t half = size / 16;
    const Field fields[] = {
        {blob->Modulus, sizeof blob->Modulus, whole},
        {blob->PublicExponent, sizeof blob->PublicExponent, sizeof blob->PublicExponent},
        {blob->PrivateExponent, sizeof blob->PrivateExponent, whole},
        {blob->Prime1, sizeof blob->Prime1, half},
        {blob->Prime2, sizeof blob->Prime2, half},
        {blob->Prime1Exponent, sizeof blob->Prime1Exponent, half},
        {blob->Prime2Exponent, sizeof blob->Prime2Exponent, half},
        {blob->Coefficient, sizeof blob->Coefficient, half},
    };
    const BerNode* node = version;
    for (const Field& field : fields) {
        // The leading width − used octets of each field are zeroed, and the integer is
        // right-aligned in the last used octets. The public exponent uses its full width.
        std::memset(field.bytes, 0, field.width - field.used);
        // Starting from version, the calls copy the eight integers after it in RSAPrivateKey
        // order. The first missing, cut-short or too-wide one ends the call, leaving the earlier
        // fields filled.
        node = BerCopyInteger(field.bytes + field.width - field.used, field.used, node);
        if (!node) return SAR_INDATAERR;
    }
    return SAR_OK;
}
