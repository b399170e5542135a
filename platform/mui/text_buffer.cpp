#include "mui/detail/text_buffer.h"

#include <deque>

#include "posix/wipe.h"

namespace mui {

namespace {

// Past this many replaced buffers the oldest goes even before the event
// loop comes back, so that a long run of updates keeps its memory bounded.
constexpr std::size_t kMaxRetired = 4096;

struct Retired {
    std::unique_ptr<std::string> text;
    bool secret;
};

std::deque<Retired>& Graveyard()
{
    static std::deque<Retired> retired;
    return retired;
}

void Free(Retired& r)
{
    if (r.secret && r.text)
        posix::Wipe(*r.text);
    r.text.reset();
}

}  // namespace

TextBuffer::TextBuffer() : text_(std::make_unique<std::string>()) {}

TextBuffer::~TextBuffer()
{
    // Someone may still read the current text until the loop comes back.
    Graveyard().push_back(Retired{std::move(text_), secret_});
}

void TextBuffer::Set(std::string_view text)
{
    if (*text_ == text)
        return;
    auto& retired = Graveyard();
    retired.push_back(Retired{std::move(text_), secret_});
    while (retired.size() > kMaxRetired) {
        Free(retired.front());
        retired.pop_front();
    }
    text_ = std::make_unique<std::string>(text);
}

void ReleaseRetiredTexts()
{
    auto& retired = Graveyard();
    for (Retired& r : retired)
        Free(r);
    retired.clear();
}

}  // namespace mui
