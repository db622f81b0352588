// Small text utilities used across the service: shortening texts for message templates, GBK
// encoding for devices, and the calling function's name for log labels. Stateless; safe from any
// thread.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

// s unchanged when it has at most n code points; otherwise its first n - 3 code points followed
// by "...". A byte that is not part of valid UTF-8 counts as one code point and is kept as is.
// With n of 3 or less a longer text becomes just "..." (the service uses 10 and 20).
std::string Limit_len(std::string s, int n);

// UTF-8 to GBK. On success returns the bytes and an empty error; when the text is not valid
// UTF-8 or holds a character GBK cannot represent, returns no bytes and a non-empty error.
std::pair<std::string, std::string> Utf8ToGbk(std::string_view utf8);

// The qualified name of the calling function ("Nats::NatsInit"), without return type or
// parameters. Leave the argument defaulted.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++'s std::source_location needs a builtin that clang gains only in version 15; clang 14
// (the fuzzing build) has __builtin_FUNCTION, which gives the bare function name.
struct SourceLocation {
    static constexpr SourceLocation current(const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation here;
        here.function_ = function;
        return here;
    }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* function_ = "";
};
#endif
std::string FuncName(SourceLocation where = SourceLocation::current());

}  // namespace lib
