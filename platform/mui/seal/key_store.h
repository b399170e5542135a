// Where the sealing key lives: the desktop's Secret Service when one is
// reachable, otherwise a key file of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace mui_seal::detail {

constexpr std::size_t kKeySize = 32;

// 32 bytes in locked memory, wiped when released.
class Key {
public:
    Key();
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    static Key Random();
    bool valid() const { return bytes_ != nullptr; }
    unsigned char* data() { return bytes_; }
    const unsigned char* data() const { return bytes_; }

private:
    unsigned char* bytes_;
};

// The Secret Service. Each call waits at most a short deadline, counted
// from when the question was first put, and not at all while waiting
// is not allowed.
enum class ServiceAnswer { Found, NotFound, Unreachable };
ServiceAnswer LookupServiceKey(Key& key);
// Puts the lookup's question now, for a later LookupServiceKey.
void PrefetchServiceKey();
// Stores `key`, then sets it to the key the service holds afterwards (the
// one another process stored at the same moment may have won).
bool StoreServiceKey(Key& key);

// The key file: read it, or make it when there is none.
std::optional<Key> ReadKeyFile();
std::optional<Key> ReadOrCreateKeyFile();

// The key to seal with; nullopt when neither place can provide one.
std::optional<Key> KeyForSealing();
// Every key a sealed value may be under, the Secret Service's first.
// Nothing is created.
std::vector<Key> KeysForUnsealing();

}  // namespace mui_seal::detail
