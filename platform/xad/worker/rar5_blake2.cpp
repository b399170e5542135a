#include "xad/detail/rar5_blake2.h"

#include <algorithm>

namespace xad::rar5 {
namespace {

// A node of the tree: the eight leaves at depth 0, the root above them.
void InitNode(blake2s_state* state, unsigned offset, unsigned depth, bool last)
{
    blake2s_param param{};
    param.digest_length = BLAKE2S_OUTBYTES;
    param.fanout = 8;
    param.depth = 2;
    param.node_offset[0] = static_cast<std::uint8_t>(offset);
    param.node_depth = static_cast<std::uint8_t>(depth);
    param.inner_length = BLAKE2S_OUTBYTES;
    blake2s_init_param(state, &param);
    state->last_node = last ? 1 : 0;
}

}  // namespace

Blake2sp::Blake2sp()
{
    for (unsigned i = 0; i < kLanes; ++i)
        InitNode(&lanes_[i], i, 0, i == kLanes - 1);
}

// The input's blocks of 64 bytes go to the lanes in turn.
void Blake2sp::Update(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        std::size_t lane = static_cast<std::size_t>((position_ / BLAKE2S_BLOCKBYTES) % kLanes);
        std::size_t take = std::min<std::size_t>(size, BLAKE2S_BLOCKBYTES - position_ % BLAKE2S_BLOCKBYTES);
        blake2s_update(&lanes_[lane], data, take);
        data += take;
        size -= take;
        position_ += take;
    }
}

Blake2Digest Blake2sp::Final()
{
    blake2s_state root{};
    InitNode(&root, 0, 1, true);
    for (blake2s_state& lane : lanes_) {
        Blake2Digest leaf{};
        blake2s_final(&lane, leaf.data(), leaf.size());
        blake2s_update(&root, leaf.data(), leaf.size());
    }
    Blake2Digest digest{};
    blake2s_final(&root, digest.data(), digest.size());
    return digest;
}

}  // namespace xad::rar5
