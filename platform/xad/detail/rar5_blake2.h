// BLAKE2sp, RAR 5's file hash, over libb2's BLAKE2s. libb2's own blake2sp
// hashes its eight lanes in OpenMP threads, which the confined worker may
// not start; here they are hashed one after another on the calling thread,
// as the tree of the BLAKE2 specification lays them out.
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/rar5_blake2.h is private to the archive library"
#endif

#include <blake2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace xad::rar5 {

using Blake2Digest = std::array<unsigned char, BLAKE2S_OUTBYTES>;

class Blake2sp {
public:
    Blake2sp();
    void Update(const unsigned char* data, std::size_t size);
    Blake2Digest Final();

private:
    static constexpr std::size_t kLanes = 8;
    std::array<blake2s_state, kLanes> lanes_{};
    std::uint64_t position_ = 0;
};

}  // namespace xad::rar5
