// A text an object hands out by pointer (MUIA_String_Contents,
// MUIA_Text_Contents). A program may keep that pointer while it works, so
// a buffer once handed out is never changed: a new value gets a new buffer,
// and the old one lives on until the event loop comes back
// (MUIM_Application_NewInput) or many later values have pushed it out.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <memory>
#include <string>
#include <string_view>

namespace mui {

class TextBuffer {
public:
    TextBuffer();
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void Set(std::string_view text);
    const char* c_str() const { return text_->c_str(); }
    const std::string& str() const { return *text_; }
    // The buffers of this text are wiped before they are freed.
    void SetSecret(bool secret) { secret_ = secret; }

private:
    std::unique_ptr<std::string> text_;
    bool secret_ = false;
};

// Frees the buffers that were replaced before this point.
void ReleaseRetiredTexts();

}  // namespace mui
