#pragma once

// A JSON value model, a strict decoder and the compact encoder used for the services file.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

struct Value;
using Array = std::vector<Value>;
/// Keys are kept in ascending byte order, which is also the order the encoder writes them in.
using Object = std::map<std::string, Value>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  /// Takes nested arrays and objects apart without recursion, so that destroying a deeply
  /// nested value cannot exhaust the C++ stack.
  ~Value();

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool IsString() const { return std::holds_alternative<std::string>(v); }
  bool IsObject() const { return std::holds_alternative<Object>(v); }
  bool IsArray() const { return std::holds_alternative<Array>(v); }
};

/// Decodes `text` as exactly one JSON value (RFC 8259) with optional surrounding white space.
/// The whole text is checked before anything is decoded. On failure returns false and puts a
/// description in `error`.
bool Decode(std::string_view text, Value& out, std::string& error);

/// Writes `value` as compact JSON: no white space, keys in byte order, the escaping table of
/// the services file, numbers in their shortest round-trip form.
std::string Encode(const Value& value);

/// Appends the compact JSON text of `value` to `out`, as `Encode` writes it.
void EncodeTo(const Value& value, std::string& out);

/// About the length of `Encode(value)` (exact unless strings need escapes or numbers are long),
/// for reserving the output buffer once instead of growing it.
std::size_t EstimateEncodedSize(const Value& value);

} // namespace json
