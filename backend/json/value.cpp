#include <type_traits>
#include <vector>

#include "json/json.h"

namespace json {

// Growing an Array moves its elements only when moving cannot throw; copying would recurse.
static_assert(std::is_nothrow_move_constructible_v<Value>);

namespace {

bool isNonEmptyContainer(const Value& value) {
  if (const auto* array = std::get_if<Array>(&value.v)) {
    return !array->empty();
  }
  if (const auto* object = std::get_if<Object>(&value.v)) {
    return !object->empty();
  }
  return false;
}

// Applies `visit` to each direct child of `value`.
template <typename Visit>
void forEachChild(Value& value, Visit visit) {
  if (auto* array = std::get_if<Array>(&value.v)) {
    for (Value& child : *array) {
      visit(child);
    }
  } else if (auto* object = std::get_if<Object>(&value.v)) {
    for (auto& member : *object) {
      visit(member.second);
    }
  }
}

bool hasNestedContainer(Value& value) {
  bool found = false;
  forEachChild(value, [&](Value& child) { found = found || isNonEmptyContainer(child); });
  return found;
}

// Moves the non-empty containers among the children of `value` to `pending`, leaving nulls.
void detachNested(Value& value, std::vector<Value>& pending) {
  forEachChild(value, [&](Value& child) {
    if (isNonEmptyContainer(child)) {
      pending.push_back(std::move(child));
      child.v = nullptr;
    }
  });
}

} // namespace

Value::~Value() {
  if (v.index() < 4 || !hasNestedContainer(*this)) {
    return;  // the members' own destructors go one level deep at most
  }
  std::vector<Value> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    Value item = std::move(pending.back());
    pending.pop_back();
    detachNested(item, pending);
    // `item` now holds no nested containers and is destroyed flat.
  }
}

} // namespace json
