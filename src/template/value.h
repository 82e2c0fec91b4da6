// The dynamically typed values that flow through an executing template.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "template/template.h"

namespace quorvane::tmpl {

// Kinds mirror what templates over a text-to-text map can produce: Invalid is
// a missing map entry (no value at all), Nil an untyped nil, Uint8 a byte
// taken out of a string with index, Complex a complex constant (real, imag).
enum class Kind : uint8_t { Invalid, Nil, String, Int, Uint8, Float, Complex, Bool, Map };

struct Value {
  Kind kind = Kind::Invalid;
  bool boolean = false;
  bool owned = false;
  int64_t integer = 0;
  double real = 0;
  double imag = 0;  // Complex only
  std::string_view view;  // string contents unless owned
  std::string own;
  const Variables* map = nullptr;

  std::string_view str() const { return owned ? std::string_view(own) : view; }

  static Value ofView(std::string_view s) {
    Value v;
    v.kind = Kind::String;
    v.view = s;
    return v;
  }
  static Value ofString(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.owned = true;
    v.own = std::move(s);
    return v;
  }
  static Value ofInt(int64_t i) {
    Value v;
    v.kind = Kind::Int;
    v.integer = i;
    return v;
  }
  static Value ofByte(uint8_t b) {
    Value v;
    v.kind = Kind::Uint8;
    v.integer = b;
    return v;
  }
  static Value ofFloat(double f) {
    Value v;
    v.kind = Kind::Float;
    v.real = f;
    return v;
  }
  static Value ofComplex(double re, double im) {
    Value v;
    v.kind = Kind::Complex;
    v.real = re;
    v.imag = im;
    return v;
  }
  static Value ofBool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
  static Value ofNil() {
    Value v;
    v.kind = Kind::Nil;
    return v;
  }
  static Value ofMap(const Variables* m) {
    Value v;
    v.kind = Kind::Map;
    v.map = m;
    return v;
  }
};

// The Go type name of a value, as error messages print it ("string",
// "map[string]string", ...).
std::string_view typeName(const Value& v);

// Go's truth: non-zero, non-empty; Invalid and Nil are false.
bool truth(const Value& v);

// fmt's %v of one value.
void appendValue(std::string& out, const Value& v);

// fmt.Sprint, fmt.Sprintln and fmt.Sprintf over values.
std::string sprint(std::span<const Value> args);
std::string sprintln(std::span<const Value> args);
std::string sprintf(std::string_view format, std::span<const Value> args);

}  // namespace quorvane::tmpl

namespace quorvane::tmpl {
// Go's %q of a string, cut to `maxRunes` runes first (%.Nq).
std::string goQuote(std::string_view s, size_t maxRunes = std::string_view::npos);
}  // namespace quorvane::tmpl
