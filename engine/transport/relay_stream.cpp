#include "engine/transport/relay_stream.hpp"

#include <boost/beast/core/string.hpp>

#include <cstring>

namespace velmora::transport {

void RelayStream::add_headers() {
    const auto replaced = [&](std::size_t i) {
        for (std::size_t j = i + 1; j < opening_.size(); ++j)
            if (boost::beast::iequals(opening_[i].name, opening_[j].name)) return true;
        return false;
    };
    static constexpr std::string_view kSeparator = ": ", kLineEnd = "\r\n";
    // The request's start line and fields, without the blank line that ends them.
    const std::string_view fields = request_.view().substr(0, request_.size() - kLineEnd.size());

    // Sized once, so that nothing holding a credential is ever given back unwiped.
    std::size_t size = request_.size();
    for (std::size_t i = 0; i < opening_.size(); ++i)
        if (!replaced(i))
            size += opening_[i].name.size() + kSeparator.size() + opening_[i].value.size() + kLineEnd.size();
    SecretBytes request(size);
    std::uint8_t* out = request.data();
    const auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(fields);
    for (std::size_t i = 0; i < opening_.size(); ++i) {
        if (replaced(i)) continue;
        put(opening_[i].name);
        put(kSeparator);
        put(opening_[i].value.view());
        put(kLineEnd);
    }
    put(kLineEnd);
    request_ = std::move(request);
    opening_.clear();
}

}  // namespace velmora::transport
