// The markup sanitiser and the RTF rules on arbitrary text: whatever they let
// through holds no file, network or embedded-object reference, judged from
// the output by the rules themselves.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/clipboard/bundle/bundle.hpp"
#include "fuzz/support/clipboard_references.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::clipboard;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto out = bundle::sanitize_markup(text); out && !velmora::fuzzing::markup_is_safe(*out)) std::abort();
    const ClipboardContents filtered = bundle::filter_contents({.rtf = "{\\rtf1" + text});
    if (filtered.rtf && !velmora::fuzzing::rtf_is_safe(*filtered.rtf)) std::abort();
    return 0;
}
