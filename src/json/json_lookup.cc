#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"

namespace halvoren {
namespace {

template <typename Members>
auto LowerBound(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const auto& member, std::string_view wanted) {
                            return std::string_view(member.first) < wanted;
                          });
}

}  // namespace

const JsonValue* JsonObject::Find(std::string_view key) const {
  const auto found = LowerBound(members_, key);
  if (found == members_.end() || found->first != key) return nullptr;
  return &found->second;
}

JsonValue* JsonObject::Find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(key));
}

void JsonObject::Set(std::string key, JsonValue value) {
  const auto found = LowerBound(members_, key);
  if (found != members_.end() && found->first == key) {
    found->second = std::move(value);
    return;
  }
  members_.emplace(found, std::move(key), std::move(value));
}

JsonObject JsonObject::FromMembers(std::vector<Member> members) {
  const auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Text in the canonical form is sorted already; it costs one pass to see.
  const bool sorted =
      std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return !(a.first < b.first);
      }) == members.end();
  if (!sorted) {
    // Stable, so that members with equal keys keep the order of the text and the last of them
    // can be told apart.
    std::stable_sort(members.begin(), members.end(), key_less);
    size_t kept = 0;
    for (Member& member : members) {
      if (kept > 0 && members[kept - 1].first == member.first) {
        members[kept - 1].second = std::move(member.second);
      } else {
        if (&members[kept] != &member) members[kept] = std::move(member);
        ++kept;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}

const JsonObject* AsObject(const JsonValue& value) {
  return std::get_if<JsonObject>(&value.storage);
}

JsonObject* AsObject(JsonValue& value) { return std::get_if<JsonObject>(&value.storage); }

const JsonValue* MemberOf(const JsonObject& object, std::string_view key) {
  return object.Find(key);
}

std::optional<int32_t> IntMemberOf(const JsonObject& object, std::string_view key) {
  const JsonValue* member = object.Find(key);
  if (member == nullptr) return std::nullopt;
  const int32_t* integer = std::get_if<int32_t>(&member->storage);
  if (integer == nullptr) return std::nullopt;
  return *integer;
}

const std::string* StringMemberOf(const JsonObject& object, std::string_view key) {
  const JsonValue* member = object.Find(key);
  return member == nullptr ? nullptr : std::get_if<std::string>(&member->storage);
}

const JsonObject* ObjectMemberOf(const JsonObject& object, std::string_view key) {
  const JsonValue* member = object.Find(key);
  return member == nullptr ? nullptr : std::get_if<JsonObject>(&member->storage);
}

const JsonValue* ValueAtPath(const JsonObject& object, std::string_view path) {
  const JsonObject* current = &object;
  for (;;) {
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) return current->Find(path);
    current = ObjectMemberOf(*current, path.substr(0, dot));
    if (current == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

const std::string* StringAtPath(const JsonObject& object, std::string_view path) {
  const JsonValue* value = ValueAtPath(object, path);
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->storage);
}

const JsonArray* ArrayAtPath(const JsonObject& object, std::string_view path) {
  const JsonValue* value = ValueAtPath(object, path);
  return value == nullptr ? nullptr : std::get_if<JsonArray>(&value->storage);
}

size_t ArraySize(const JsonArray& array) { return array.size(); }

void SetMember(JsonObject& object, std::string key, JsonValue value) {
  object.Set(std::move(key), std::move(value));
}

}  // namespace halvoren
