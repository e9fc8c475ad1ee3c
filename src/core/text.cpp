/*
 * Turns doubles into text that does not depend on the locale, in two styles. The shortest style
 * gives round-trip digits laid out without an exponent. The fixed style gives a set number of
 * decimals. In both, special writes NaN and infinity names first and ends the call.
 * append_shortest takes the scientific output of to_chars, strips the point, reads the exponent
 * and places the digits. record joins named fields in the shortest style. The append forms extend
 * a string the caller owns, and shortest and fixed wrap them in a fresh string.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace zorva::text {

namespace {
// Any NaN, whatever its sign bit, is written as "NaN". A true return tells the caller the text is
// already complete.
bool special(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}
}  // namespace

void append_shortest(std::string& out, double x) {
  if (special(out, x)) return;
  // The sign comes from the sign bit, so -0.0 falls through to the zero case below and gives "-0".
  if (std::signbit(x)) out += '-';
  double a = std::fabs(x);
  if (a == 0.0) {
    out += '0';
    return;
  }
  // Shortest digits d1..dn with exponent e (value = d1.d2..dn * 10^e).
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  char* end = res.ptr;
  char* epos = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  std::string digits;
  for (char* p = buf; p < epos; ++p)
    if (*p != '.') digits += *p;
  int e = 0;
  // from_chars does not accept a leading '+', so the sign character is skipped when it is one:
  // "e+03" reads as 3, "e-07" as -7.
  std::from_chars(epos + 1 + (epos[1] == '+'), end, e);
  const int n = static_cast<int>(digits.size());
  // Worked cases: 1234.5 has digits "12345" with e = 3, so k = 4 < n = 5, which gives "1234.5".
  // 1e-7 has k = -6, which gives "0." + six zeros + "1". 1e21 has k = 22 and n = 1, which gives
  // "1" followed by 21 zeros.
  const int k = e + 1;  // value = 0.d1..dn * 10^k
  if (k <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-k), '0');
    out += digits;
  } else if (k < n) {
    out.append(digits, 0, static_cast<size_t>(k));
    out += '.';
    out.append(digits, static_cast<size_t>(k));
  } else {
    out += digits;
    out.append(static_cast<size_t>(k - n), '0');
  }
}

std::string shortest(double x) {
  std::string s;
  append_shortest(s, x);
  return s;
}

std::string record(const char* type_name, std::initializer_list<Field> fields) {
  std::string s = type_name;
  s += '(';
  // The separator is empty before the first field, so an empty list gives "Name()".
  const char* sep = "";
  for (const Field& f : fields) {
    s += sep;
    s += f.name;
    s += '=';
    append_shortest(s, f.value);
    sep = ", ";
  }
  s += ')';
  return s;
}

void append_fixed(std::string& out, double x, int decimals) {
  if (special(out, x)) return;
  // 309 integer digits at most, plus the fraction.
  std::vector<char> buf(static_cast<size_t>(320 + decimals));
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  out.append(buf.data(), res.ptr);
}

std::string fixed(double x, int decimals) {
  std::string s;
  append_fixed(s, x, decimals);
  return s;
}

}  // namespace zorva::text
