// Overwriting secrets before their memory is given back, in a way the
// compiler may not leave out.
#pragma once

#include <cstddef>
#include <string>

namespace posix {

void Wipe(void* data, std::size_t length);
// Wipes the text's bytes and empties it.
void Wipe(std::string& text);

}  // namespace posix
