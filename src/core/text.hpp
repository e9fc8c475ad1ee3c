// Number text, locale-independent.
#pragma once
#include <initializer_list>
#include <string>

namespace zorva::text {

// Shortest round-trip digits in positional form, never an exponent and no
// forced fraction: 1.0 -> "1", -0.0 -> "-0", 1e21 -> 22 digits, 1e-7 ->
// "0.0000001"; "NaN", "inf", "-inf".
std::string shortest(double x);
void append_shortest(std::string& out, double x);

// "Name(a=1, b=2.5)": a record's text form, its fields in the order given,
// each value in shortest form.
struct Field {
  const char* name;
  double value;
};
std::string record(const char* type_name, std::initializer_list<Field> fields);

// Fixed-point with `decimals` digits after the point, correctly rounded from
// the exact binary value (ties to even), never an exponent; a negative zero
// keeps its sign; "NaN", "inf", "-inf" without decimals.
std::string fixed(double x, int decimals);
void append_fixed(std::string& out, double x, int decimals);

}  // namespace zorva::text
