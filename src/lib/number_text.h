// Decimal text of floating-point numbers in the forms the service writes: the shortest digits
// that read back to the same value (of the given precision), laid out in plain decimal or in
// exponent form ("1e-7", "1.5e+21"). Stateless; safe from any thread.
#pragma once

#include <string>

namespace lib::number_text {

// Shortest round-trip text in plain decimal, never exponent form ("0.0000001",
// "1000000000000000000000"). Non-finite values give "NaN", "+Inf" or "-Inf".
void AppendPlain(std::string& out, double d);
void AppendPlain(std::string& out, float f);

// The JSON number form: plain decimal, except exponent form when the magnitude is non-zero and
// below 1e-6 or from 1e21 up (the thresholds taken in the value's own precision).
// REQUIRES a finite value.
void AppendJson(std::string& out, double d);
void AppendJson(std::string& out, float f);

}  // namespace lib::number_text
