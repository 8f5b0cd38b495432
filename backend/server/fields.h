#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

/// Case-insensitive ASCII comparison of two field names.
bool EqualFold(std::string_view a, std::string_view b);

/// An ordered list of HTTP header fields. Names are compared without regard to
/// ASCII letter case; the order of fields and of repeated names is kept.
class Fields {
public:
  using Field = std::pair<std::string, std::string>;

  /// The first value of `name`, or an empty view when there is none.
  std::string_view Get(std::string_view name) const;
  /// True when at least one field is called `name`.
  bool Has(std::string_view name) const;
  /// Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  /// How many fields are called `name`.
  std::size_t Count(std::string_view name) const;

  /// Replaces every field called `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  /// Appends a field.
  void Add(std::string_view name, std::string_view value);
  /// Removes every field called `name`.
  void Del(std::string_view name);
  /// Appends `text` to the value of the last field (a folded continuation line).
  void AppendToLast(std::string_view text) { fields_.back().second.append(text); }

  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

private:
  static constexpr std::size_t kInitialCapacity = 8;
  void add(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
};

} // namespace server
