// JSON text in the kiosk's own form, and decoding of JSON objects into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsel {

// Objects keep their insertion order: records are written in field order.
using OrderedJson = nlohmann::ordered_json;
// Objects sorted by key: maps are written with their keys in ascending byte order.
using SortedJson = nlohmann::json;

// Returns `value` as JSON text: compact when `indent` < 0, else indented by `indent` spaces.
// "<", ">", "&", U+2028 and U+2029 are written as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string dumpJSON(const OrderedJson& value, int indent = -1);
// Same for a value whose objects are sorted by key.
std::string dumpJSON(const SortedJson& value, int indent = -1);

// The deepest nesting of arrays and objects that parseJSON accepts: a value of that many
// levels is read, one level more is refused before anything deeper is built.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Returns the first JSON value of `text`, or nullopt when `text` does not start with one
// well-formed value nested at most kMaxJsonDepth levels. With `wholeText`, anything but white
// space after the value also fails.
std::optional<OrderedJson> parseJSON(std::string_view text, bool wholeText);

// The fields of a record, for filling it from a JSON object. Keys match a field's name
// exactly or, failing that, without regard to ASCII letter case; unknown keys are ignored;
// null leaves a field unchanged.
class JsonFields {
 public:
  // Decoder of one field's value: returns false when the value has the wrong type.
  using Decoder = std::function<bool(const OrderedJson&)>;

  JsonFields& text(std::string name, std::string* dest);
  JsonFields& integer(std::string name, std::int64_t* dest);
  // As integer, into an optional that stays empty when the key is absent or null.
  JsonFields& optionalInteger(std::string name, std::optional<std::int64_t>* dest);
  JsonFields& boolean(std::string name, bool* dest);
  JsonFields& custom(std::string name, Decoder decode);

  // Fills the fields from `value`. Returns false when `value` is not an object or when any
  // field had a value of the wrong type; such a field keeps its value, the others are filled.
  bool apply(const OrderedJson& value) const;

 private:
  const Decoder* find(std::string_view key) const;
  std::vector<std::pair<std::string, Decoder>> fields_;
};

}  // namespace tamsel
