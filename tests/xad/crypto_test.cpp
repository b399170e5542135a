// The cryptography layer against the published known answers: FIPS 180
// hashes, RFC 2202 and RFC 4231 HMACs, RFC 6070 and RFC 7914 PBKDF2, FIPS 197
// AES blocks and SP 800-38A CBC.
#include "xad/detail/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace xad::crypto;
using Bytes = std::vector<unsigned char>;

Bytes FromHex(std::string_view hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

ByteView Text(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

template <typename Digest>
Bytes ToBytes(const Digest& digest)
{
    return Bytes(digest.begin(), digest.end());
}

struct HashCase {
    std::string message;
    std::string sha1;
    std::string sha256;
};

const HashCase kHashCases[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Fed in uneven pieces, so that pieces straddle the 64-byte blocks; a second
// Final over the same message must start over and agree.
template <typename Hash>
Bytes HashInPieces(const std::string& message)
{
    Hash hash;
    ByteView all = Text(message);
    for (int round = 0; round < 2; ++round) {
        std::size_t at = 0;
        for (std::size_t piece = 1; at < all.size(); piece = piece * 3 + 1) {
            std::size_t length = std::min(piece, all.size() - at);
            hash.Update(all.subspan(at, length));
            at += length;
        }
        if (round == 0)
            hash.Final();
    }
    return ToBytes(hash.Final());
}

TEST(CryptoTest, HashesMatchFips180)
{
    for (const HashCase& c : kHashCases) {
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(HashInPieces<Sha1>(c.message), FromHex(c.sha1));
        EXPECT_EQ(HashInPieces<Sha256>(c.message), FromHex(c.sha256));
    }
}

struct HmacCase {
    Bytes key;
    std::string message;
    std::string sha1;
    std::string sha256;
};

TEST(CryptoTest, HmacsMatchRfc2202AndRfc4231)
{
    const std::string bigKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    const HmacCase cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // Keys longer than the hash's block are hashed first.
        {Bytes(80, 0xaa), bigKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112", ""},
        {Bytes(131, 0xaa), bigKeyText, "", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const HmacCase& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.sha1.empty()) {
            HmacSha1 mac(c.key);
            mac.Update(Text("leftover"));
            mac.Final();  // starts over with the same key
            mac.Update(Text(c.message).first(3));
            mac.Update(Text(c.message).subspan(3));
            EXPECT_EQ(ToBytes(mac.Final()), FromHex(c.sha1));
        }
        if (!c.sha256.empty()) {
            HmacSha256 mac(c.key);
            mac.Update(Text(c.message));
            EXPECT_EQ(ToBytes(mac.Final()), FromHex(c.sha256));
        }
    }
}

struct Pbkdf2Case {
    std::string password;
    std::string salt;
    unsigned iterations;
    std::string expected;
};

TEST(CryptoTest, Pbkdf2MatchesRfc6070AndRfc7914)
{
    using namespace std::string_literals;
    const Pbkdf2Case sha1Cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        // Longer than one digest: the second block is derived too.
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Pbkdf2Case& c : sha1Cases) {
        SCOPED_TRACE(c.password + " " + std::to_string(c.iterations));
        Bytes expected = FromHex(c.expected);
        Secret key = Pbkdf2HmacSha1(Text(c.password), Text(c.salt), c.iterations, expected.size());
        EXPECT_EQ(Bytes(key.data(), key.data() + key.size()), expected);
    }
    Bytes expected = FromHex(
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    Secret key = Pbkdf2HmacSha256(Text("passwd"), Text("salt"), 1, expected.size());
    EXPECT_EQ(Bytes(key.data(), key.data() + key.size()), expected);
}

TEST(CryptoTest, AesBlocksMatchFips197)
{
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    const std::pair<std::size_t, std::string> cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [length, cipher] : cases) {
        SCOPED_TRACE(length);
        Bytes key(length);
        for (std::size_t i = 0; i < length; ++i)
            key[i] = static_cast<unsigned char>(i);
        ASSERT_TRUE(IsAesKeyLength(length));
        AesBlock block;
        std::copy(plain.begin(), plain.end(), block.begin());
        EXPECT_EQ(ToBytes(AesEncryptor(key).EncryptBlock(block)), FromHex(cipher));
    }
    EXPECT_FALSE(IsAesKeyLength(0));
    EXPECT_FALSE(IsAesKeyLength(20));
}

TEST(CryptoTest, CbcDecryptionMatchesSp80038aAcrossCalls)
{
    const Bytes plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::pair<std::string, std::string> cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    AesBlock iv;
    for (std::size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<unsigned char>(i);
    for (const auto& [key, cipher] : cases) {
        SCOPED_TRACE(key);
        Bytes data = FromHex(cipher);
        AesCbcDecryptor decryptor(FromHex(key), iv);
        // One block, then three: the chaining value must carry over.
        decryptor.Decrypt(ByteSpan(data).first(16));
        decryptor.Decrypt(ByteSpan(data).subspan(16));
        EXPECT_EQ(data, plain);
    }
}

TEST(CryptoTest, SecretMovesItsBytesAndLeavesTheSourceEmpty)
{
    Secret a(Text("key material"));
    Secret b = std::move(a);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(b.View(4, 8)[0], 'm');
}

}  // namespace
