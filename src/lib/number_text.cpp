// Number layout on top of std::to_chars, which gives the shortest round-trip digits but picks
// between plain and exponent form by its own rule; the layout here is built explicitly instead.
#include "lib/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace lib::number_text {

namespace {

template <class F>
bool AppendNonFinite(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-Inf" : "+Inf";
        return true;
    }
    return false;
}

// The shortest scientific text, e.g. "-1.2345e+02", as written by std::to_chars.
template <class F>
std::string Scientific(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, res.ptr);
}

template <class F>
void AppendPlainImpl(std::string& out, F v) {
    if (AppendNonFinite(out, v)) return;
    const std::string sci = Scientific(v);
    std::size_t i = 0;
    if (sci[i] == '-') {
        out += '-';
        ++i;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exp10 = std::atoi(sci.c_str() + e + 1);
    const int n = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

template <class F>
void AppendJsonImpl(std::string& out, F v, F low, F high) {
    const F mag = std::fabs(v);
    if (mag != 0 && (mag < low || mag >= high) && std::isfinite(v)) {
        std::string sci = Scientific(v);
        // Peers' encoders write a small negative exponent without its leading zero (1e-7).
        const std::size_t n = sci.size();
        if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
        out += sci;
    } else {
        AppendPlainImpl(out, v);
    }
}

}  // namespace

void AppendPlain(std::string& out, double d) {
    AppendPlainImpl(out, d);
}
void AppendPlain(std::string& out, float f) {
    AppendPlainImpl(out, f);
}
void AppendJson(std::string& out, double d) {
    AppendJsonImpl(out, d, 1e-6, 1e21);
}
void AppendJson(std::string& out, float f) {
    AppendJsonImpl(out, f, 1e-6f, 1e21f);
}

}  // namespace lib::number_text
