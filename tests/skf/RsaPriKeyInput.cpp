#include "skf/RsaPriKeyInput.h"

#include <vector>

#include "skf/container/KeyBlobAsn1.h"

namespace {

// Every node reached from the root, and each node's value, lies inside the input; the walk
// visits no more nodes than the pool has.
bool TreeStaysInside(const BerNode* root, const std::uint8_t* begin, const std::uint8_t* end) {
    std::vector<const BerNode*> pending;
    if (root) pending.push_back(root);
    std::uint32_t visited = 0;
    while (!pending.empty()) {
        const BerNode* node = pending.back();
        pending.pop_back();
        if (++visited > kBerPoolNodes) return false;
        // A node whose header was cut short has no value.
        if (!node->value) {
            if (node->valueLength != 0) return false;
        } else if (node->value < begin || node->value > end ||
                   node->valueLength > static_cast<std::size_t>(end - node->value) ||
                   (node->lengthForm != BER_LENGTH_INDEFINITE &&
                    node->valueLength > node->length)) {
            return false;
        }
        if (node->next) pending.push_back(node->next);
        if (node->child) pending.push_back(node->child);
    }
    return true;
}

}  // namespace

bool ReadRsaPriKeyInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    const auto length = static_cast<std::uint32_t>(size);
    CBerNodePool pool;
    BerNode* root = nullptr;
    BerDecodeTree(&pool, input.data(), length, &root);
    if (!TreeStaysInside(root, input.data(), input.data() + size)) return false;
    RSAPRIVATEKEYBLOB blob{};
    ULONG bits = 0;
    const ULONG result = GetRsaPriKeyFromAsn1(input.data(), length, &blob, &bits);
    if (result == SAR_OK) return (bits == 1024 || bits == 2048) && blob.BitLen == bits;
    return result == SAR_FAIL || result == SAR_INDATAERR;
}
