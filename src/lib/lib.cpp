// Text utilities: the template text shortener, the GBK encoder (glibc iconv) and the caller's
// function name.
#include "lib/lib.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "lib/utf8.h"

namespace lib {

namespace {

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

}  // namespace

std::string Limit_len(std::string s, int n) {
    const std::size_t keep = n > 3 ? static_cast<std::size_t>(n - 3) : 0;
    std::size_t count = 0, pos = 0, cut = 0;
    while (pos < s.size()) {
        pos += utf8::Decode(s, pos).width;
        ++count;
        if (count == keep) cut = pos;
        if (count > static_cast<std::size_t>(n > 0 ? n : 0)) {
            s.resize(cut);
            return s + "...";
        }
    }
    return s;
}

std::pair<std::string, std::string> Utf8ToGbk(std::string_view utf8) {
    // glibc's decoder is lenient in places; check strictly first so invalid input always fails.
    for (std::size_t pos = 0; pos < utf8.size();) {
        const utf8::Rune r = utf8::Decode(utf8, pos);
        if (!r.valid) return {"", fmt::format("utf8 to gbk: invalid UTF-8 at byte {}", pos)};
        pos += r.width;
    }
    // No //IGNORE or //TRANSLIT: a character GBK lacks must be an error, not silently dropped.
    IconvHandle cd(iconv_open("GBK", "UTF-8"));
    if (cd.get() == reinterpret_cast<iconv_t>(-1)) {
        cd.release();
        return {"", "utf8 to gbk: converter unavailable"};
    }
    std::string in(utf8);
    std::string out(in.size() + 8, '\0');
    char* in_ptr = in.data();
    std::size_t in_left = in.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG) {
            const std::size_t used = out.size() - out_left;
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        const std::size_t at = static_cast<std::size_t>(in_ptr - in.data());
        const utf8::Rune r = utf8::Decode(utf8, at);
        return {"", fmt::format("utf8 to gbk: U+{:04X} at byte {} has no GBK code",
                                static_cast<std::uint32_t>(r.cp), at)};
    }
    out.resize(out.size() - out_left);
    return {std::move(out), ""};
}

std::string FuncName(SourceLocation where) {
    // The compiler gives the full signature ("void Nats::NatsInit(int)"); keep the name between
    // the return type and the parameter list, ignoring brackets of template arguments.
    const std::string_view sig = where.function_name();
    int depth = 0;
    std::size_t name_start = 0, name_end = sig.size();
    for (std::size_t i = 0; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            if (depth > 0) --depth;
        } else if (depth == 0 && c == ' ') {
            name_start = i + 1;
        } else if (depth == 0 && c == '(') {
            name_end = i;
            break;
        }
    }
    return std::string(sig.substr(name_start, name_end - name_start));
}

}  // namespace lib
