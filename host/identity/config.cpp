#include "host/identity/config.hpp"

namespace velmora::identity {

bool ConsumedCodec::read(json::Parser& p, Consumed& out) {
    const int c = p.peek_ws();
    if (c != '[') return p.invalid_type("a sequence");
    if (!p.enter()) return false;
    p.bump();
    json::TextArray src(p);
    bool has = false;
    if (!src.next(has)) return false;
    if (!has) return p.fail_value(json::invalid_length_text(0, json::elements_in_sequence(2)));
    if (!json::Codec<std::string>::read(p, out.key)) return false;
    if (!src.next(has)) return false;
    if (!has) return p.fail_value(json::invalid_length_text(1, json::elements_in_sequence(2)));
    if (!json::Codec<std::uint64_t>::read(p, out.until)) return false;
    if (!src.finish(2)) return false;
    p.leave();
    return true;
}

void ConsumedCodec::write(json::Writer& w, const Consumed& v) {
    w.begin_array();
    w.string(v.key);
    w.unsigned_integer(v.until);
    w.end_array();
}

bool ConsumedListCodec::read(json::Parser& p, std::vector<Consumed>& out) {
    const int c = p.peek_ws();
    if (c != '[') return p.invalid_type("a sequence");
    if (!p.enter()) return false;
    p.bump();
    std::vector<Consumed> items;
    json::TextArray src(p);
    for (;;) {
        bool has = false;
        if (!src.next(has)) return false;
        if (!has) break;
        Consumed item;
        if (!ConsumedCodec::read(p, item)) return false;
        items.push_back(std::move(item));
    }
    p.leave();
    out = std::move(items);
    return true;
}

void ConsumedListCodec::write(json::Writer& w, const std::vector<Consumed>& v) {
    w.begin_array();
    for (const auto& item : v) ConsumedCodec::write(w, item);
    w.end_array();
}

Config clone_config(const Config& record) { return record; }

Secrets secrets_of(const Config& record) { return Secrets{record.private_key, record.credential}; }

void apply_secrets(Config& record, const Secrets& secrets) {
    record.private_key = secrets.private_key;
    record.credential = secrets.credential;
}

void replace_sealed(Config& record, Sealed sealed) { record.sealed = std::move(sealed); }

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Config> parse_config(std::string_view text) { return json::read<identity::Config>(text); }

void serialize_config(json::Writer& w, const identity::Config& record) {
    json::Codec<identity::Config>::write(w, record);
}

Status write_identity_file(const HostStorage& storage, std::string_view name, const identity::Config& record) {
    return write_state_record(storage, name, false, [&](json::Writer& w) { serialize_config(w, record); });
}

Status write_identity(const HostStorage& storage, const identity::Config& record) {
    return write_identity_file(storage, kIdentityFile, record);
}

Result<std::optional<identity::Config>> read_identity_file(const HostStorage& storage, std::string_view name) {
    return read_state_record<identity::Config>(storage, name, parse_config);
}

}  // namespace velmora::state
