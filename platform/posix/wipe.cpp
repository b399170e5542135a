#include "posix/wipe.h"

#include <string.h>

namespace posix {

void Wipe(void* data, std::size_t length)
{
    if (data && length > 0)
        explicit_bzero(data, length);
}

void Wipe(std::string& text)
{
    Wipe(text.data(), text.size());
    text.clear();
}

}  // namespace posix
