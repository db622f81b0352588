// Decoding of device message records and encoding of the reply.
#include "MqttServer/Ms2_Project.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/JsonWriter.h"
#include "lib/utf8.h"

namespace MqttServer {

namespace {

// Invalid UTF-8 would make the JSON reader refuse the whole message; devices that send their
// site text in another encoding must still be heard, so each bad byte becomes U+FFFD.
std::optional<std::string> RepairUtf8(std::string_view s) {
    std::size_t pos = 0;
    bool bad = false;
    while (pos < s.size()) {
        const auto r = lib::utf8::Decode(s, pos);
        if (!r.valid) {
            bad = true;
            break;
        }
        pos += r.width;
    }
    if (!bad) return std::nullopt;
    std::string out;
    out.reserve(s.size() + 16);
    pos = 0;
    while (pos < s.size()) {
        const auto r = lib::utf8::Decode(s, pos);
        if (r.valid)
            out.append(s.substr(pos, r.width));
        else
            out.append("\xEF\xBF\xBD");
        pos += r.width;
    }
    return out;
}

// Builds the document as nlohmann's own parser does, refusing a value or key that more than
// kMaxJsonDepth containers enclose: the limit its callback parse enforced, at linear cost (that
// parse rescans a container's members at every closing brace, so a wide payload took seconds).
class DepthLimitedBuilder {
  public:
    using json = nlohmann::json;

    explicit DepthLimitedBuilder(json& root) : root_(root) {}

    bool null() { return Add(nullptr); }
    bool boolean(bool v) { return Add(v); }
    bool number_integer(json::number_integer_t v) { return Add(v); }
    bool number_unsigned(json::number_unsigned_t v) { return Add(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return Add(v); }
    bool string(json::string_t& v) { return Add(std::move(v)); }
    bool binary(json::binary_t& v) { return Add(std::move(v)); }
    bool start_object(std::size_t) { return Open(json::value_t::object); }
    bool start_array(std::size_t) { return Open(json::value_t::array); }
    bool key(json::string_t& k) {
        if (TooDeep() || TooMany()) return false;
        member_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

    // Why the parse stopped: too deep, too many values, or the reader's error text.
    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }
    const std::string& error() const { return error_; }

  private:
    bool TooDeep() {
        too_deep_ = open_.size() > static_cast<std::size_t>(kMaxJsonDepth);
        return too_deep_;
    }
    // Keys count as values: each is a member the object holds.
    bool TooMany() {
        too_many_ = ++values_ > kMaxJsonValues;
        return too_many_;
    }
    template <class V>
    json* Place(V&& v) {
        if (open_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& items = open_.back()->get_ref<json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool Add(V&& v) {
        if (TooDeep() || TooMany()) return false;
        Place(std::forward<V>(v));
        return true;
    }
    bool Open(json::value_t kind) {
        if (TooDeep() || TooMany()) return false;
        open_.push_back(Place(kind));
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // the containers being filled, outermost first
    json* member_ = nullptr;   // the member named by the last key
    bool too_deep_ = false;
    std::size_t values_ = 0;
    bool too_many_ = false;
    std::string error_;
};

std::string Parse(std::string_view payload, nlohmann::json& out) {
    const auto repaired = RepairUtf8(payload);
    const std::string_view text = repaired ? std::string_view(*repaired) : payload;
    nlohmann::json parsed;
    DepthLimitedBuilder builder(parsed);
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
            if (builder.too_deep()) {
                return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
            }
            if (builder.too_many()) {
                return fmt::format("JSON of more than {} values", kMaxJsonValues);
            }
            return builder.error();
        }
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    out = std::move(parsed);
    return "";
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The value of a record key: the exact key when present, else the first key equal to it
// without regard to case. nullptr when there is none.
nlohmann::json* Find(nlohmann::json& obj, std::string_view name) {
    if (auto it = obj.find(name); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (AsciiEqualFold(it.key(), name)) return &*it;
    }
    return nullptr;
}

// Reads an integer key; a missing or null value leaves out unchanged.
std::string ReadInt(nlohmann::json& obj, std::string_view name, std::int64_t& out) {
    const nlohmann::json* v = Find(obj, name);
    if (!v || v->is_null()) return "";
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
        return "";
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return "";
        }
        return fmt::format("json: number {} out of range for integer key \"{}\"", u, name);
    }
    if (v->is_number_float()) {
        return fmt::format("json: number {} is not an integer for key \"{}\"", v->dump(), name);
    }
    return fmt::format("json: cannot read {} as integer key \"{}\"", v->type_name(), name);
}

// Reads a text key; a missing or null value leaves out unchanged.
std::string ReadText(nlohmann::json& obj, std::string_view name, std::string& out) {
    const nlohmann::json* v = Find(obj, name);
    if (!v || v->is_null()) return "";
    if (v->is_string()) {
        out = v->get<std::string>();
        return "";
    }
    return fmt::format("json: cannot read {} as text key \"{}\"", v->type_name(), name);
}

// Parses the payload as a record object; a JSON null reads as an empty record.
std::string ParseRecordText(std::string_view payload, nlohmann::json& root) {
    if (auto err = Parse(payload, root); !err.empty()) return err;
    if (root.is_null()) {
        root = nlohmann::json::object();
        return "";
    }
    if (!root.is_object()) return fmt::format("json: cannot read {} as a record", root.type_name());
    return "";
}

// The dispatcher decodes the envelope and then the handler decodes the same payload again;
// parsing is a pure function of the text, so the last record parsed on this thread is kept for
// the next decode of an identical text (which takes it).
struct LastRecord {
    std::string text;
    nlohmann::json root;
    bool valid = false;
};
thread_local LastRecord last_record;
constexpr std::size_t kKeptRecordMax = 4096;

std::string ParseRecord(std::string_view payload, nlohmann::json& root) {
    if (last_record.valid && last_record.text == payload) {
        last_record.valid = false;
        root = std::move(last_record.root);
        return "";
    }
    return ParseRecordText(payload, root);
}

// As ParseRecord; a small record is parsed into the kept one (valid until the next parse on this
// thread), a large one into local: large payloads are rare and not worth holding on every worker.
std::string ParseRecordKeep(std::string_view payload, nlohmann::json& local,
                            nlohmann::json*& root) {
    last_record.valid = false;
    const bool keep = payload.size() <= kKeptRecordMax;
    root = keep ? &last_record.root : &local;
    if (auto err = ParseRecordText(payload, *root); !err.empty()) return err;
    if (keep) {
        last_record.text.assign(payload);
        last_record.valid = true;
    }
    return "";
}

std::string ReadTypeMid(nlohmann::json& root, std::int64_t& type, std::int64_t& mid) {
    if (auto err = ReadInt(root, "type", type); !err.empty()) return err;
    return ReadInt(root, "mid", mid);
}

}  // namespace

std::string Decode_Ms2m_Project(std::string_view payload, Ms2m_Project& out) {
    nlohmann::json local;
    nlohmann::json* root = nullptr;
    if (auto err = ParseRecordKeep(payload, local, root); !err.empty()) return err;
    if (auto err = ReadTypeMid(*root, out.type, out.mid); !err.empty()) return err;
    return ReadInt(*root, "dut", out.dut);
}

std::string Decode_Ms2_Project(std::string_view payload, Ms2_Project& out) {
    nlohmann::json root;
    if (auto err = ParseRecord(payload, root); !err.empty()) return err;
    if (auto err = ReadTypeMid(root, out.type, out.mid); !err.empty()) return err;
    nlohmann::json* data = Find(root, "data");
    if (!data || data->is_null()) {
        out.data = nlohmann::json::object();
        return "";
    }
    if (!data->is_object()) {
        return fmt::format("json: cannot read {} as object key \"data\"", data->type_name());
    }
    out.data = std::move(*data);
    return "";
}

std::string Decode_Ms2_Project_list(std::string_view payload, Ms2_Project_list& out) {
    nlohmann::json root;
    if (auto err = ParseRecord(payload, root); !err.empty()) return err;
    if (auto err = ReadTypeMid(root, out.type, out.mid); !err.empty()) return err;
    out.data.clear();
    nlohmann::json* data = Find(root, "data");
    if (!data || data->is_null()) return "";
    if (!data->is_array()) {
        return fmt::format("json: cannot read {} as list key \"data\"", data->type_name());
    }
    for (auto& item : *data) {
        if (item.is_null()) {
            out.data.push_back(nlohmann::json::object());
        } else if (item.is_object()) {
            out.data.push_back(std::move(item));
        } else {
            return fmt::format("json: cannot read {} as an object of \"data\"", item.type_name());
        }
    }
    return "";
}

std::string Decode_Ms2_Return(std::string_view payload, Ms2_Return& out) {
    nlohmann::json root;
    if (auto err = ParseRecord(payload, root); !err.empty()) return err;
    if (auto err = ReadTypeMid(root, out.type, out.mid); !err.empty()) return err;
    return ReadInt(root, "status", out.status);
}

std::string Decode_Ms2_Projectccc(std::string_view payload, Ms2_Projectccc& out) {
    nlohmann::json root;
    // Not a device message: the envelope's kept parse is never this text.
    if (auto err = ParseRecordText(payload, root); !err.empty()) return err;
    if (auto err = ReadText(root, "psaa", out.psaa); !err.empty()) return err;
    return ReadText(root, "status", out.status);
}

std::string Encode_Ms2_Return(const Ms2_Return& r) {
    lib::JsonWriter w;
    w.BeginObject().Key("type").Int(r.type).Key("mid").Int(r.mid).Key("status").Int(r.status);
    w.EndObject();
    return w.Take();
}

lib::Value DataValue(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return lib::Value();
    auto it = obj.find(key);
    if (it == obj.end()) return lib::Value();
    return lib::Value::FromJson(*it);
}

}  // namespace MqttServer
