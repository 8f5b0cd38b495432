/*
 * Implements the case-insensitive header list. Every lookup and change scans the whole vector in
 * order and compares names with EqualFold, so a name's letter case never matters, while the
 * fields' order and repeated names are kept.
 */
#include "server/fields.h"

#include <algorithm>

namespace server {

namespace {

// Folds only ASCII A to Z; every other byte, including non-ASCII ones, is compared unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

} // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Returns the first match; an absent field and a present empty one both give an empty view, so Has
// tells them apart. The view points into the stored string and can dangle after a later change to
// the list.
std::string_view Fields::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      return f.second;
    }
  }
  return {};
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      out.emplace_back(f.second);
    }
  }
  return out;
}

std::size_t Fields::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }));
}

// Overwrites the first matching field in place, so it keeps its position, then erases the later
// matches: with A, b, a, c, Set("a", x) leaves a field holding x in the first slot, then b, then
// c.
void Fields::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      it->second.assign(value);
      // remove_if starts after the overwritten field, so that field survives and the others stay
      // in order.
      fields_.erase(std::remove_if(it + 1, fields_.end(),
                                   [&](const Field& f) { return EqualFold(f.first, name); }),
                    fields_.end());
      return;
    }
  }
  add(name, value);
}

void Fields::Add(std::string_view name, std::string_view value) { add(name, value); }

void Fields::add(std::string_view name, std::string_view value) {
  // Reserves only while no storage exists; Clear keeps the vector's capacity, so a reused list is
  // not reserved again.
  if (fields_.capacity() == 0) {
    fields_.reserve(kInitialCapacity);  // most requests and replies carry a handful of fields
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Fields::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

} // namespace server
