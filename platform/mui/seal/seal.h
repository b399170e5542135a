// The toolkit's protection for remembered secrets (the password field's
// value): sealed with an authenticated cipher under a per-user key that
// never enters the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mui_seal {

// The sealed form of `plain`: printable ASCII, "qbxs1:" and then base64 of a
// random nonce and the ciphertext. Empty when no key can be had; then
// nothing is to be stored, since an empty result is never a sealed value.
std::string Seal(std::string_view plain);

// The plain text of a stored value. A sealed value yields its plain text,
// or nullopt when it was altered or sealed under a key that is gone; a
// value without the prefix was stored in plain text and is returned as it
// stands.
std::optional<std::string> Unseal(std::string_view stored);

// Whether `stored` carries the sealed form's prefix.
bool LooksSealed(std::string_view stored);

// Asks the desktop's Secret Service for the key now, without waiting, so
// that a later Seal or Unseal finds its answer instead of waiting for it.
void Prefetch();
// While waiting is not allowed, nothing waits on the Secret Service: a key
// it gave before serves, otherwise the key file does. For the end of the
// program, which must not wait on a keyring that does not answer.
void AllowWaiting(bool allowed);

}  // namespace mui_seal
