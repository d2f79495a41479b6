#include "json_codec.h"

#include <limits>

namespace tamsel {
namespace {

// Escapes the characters that could let JSON text break out of an HTML or script context.
// They occur only inside strings, so a plain pass over the text is enough.
std::string escapeForHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string dumpJSON(const OrderedJson& value, int indent) {
  return escapeForHtml(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string dumpJSON(const SortedJson& value, int indent) {
  return escapeForHtml(value.dump(indent, ' ', false, SortedJson::error_handler_t::replace));
}

std::optional<OrderedJson> parseJSON(std::string_view text, bool wholeText) {
  OrderedJson result;
  nlohmann::detail::json_sax_dom_parser<OrderedJson> sax(result, false);
  bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, wholeText);
  if (!ok || result.is_discarded()) return std::nullopt;
  return result;
}

JsonFields& JsonFields::text(std::string name, std::string* dest) {
  return custom(std::move(name), [dest](const OrderedJson& v) {
    if (!v.is_string()) return false;
    *dest = v.get<std::string>();
    return true;
  });
}

JsonFields& JsonFields::integer(std::string name, std::int64_t* dest) {
  return custom(std::move(name), [dest](const OrderedJson& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *dest = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      *dest = std::int64_t(v.get<std::uint64_t>());
      return true;
    }
    return false;  // fractions, exponents, out-of-range numbers and other types
  });
}

JsonFields& JsonFields::boolean(std::string name, bool* dest) {
  return custom(std::move(name), [dest](const OrderedJson& v) {
    if (!v.is_boolean()) return false;
    *dest = v.get<bool>();
    return true;
  });
}

JsonFields& JsonFields::custom(std::string name, Decoder decode) {
  fields_.emplace_back(std::move(name), std::move(decode));
  return *this;
}

const JsonFields::Decoder* JsonFields::find(std::string_view key) const {
  for (const auto& [name, decode] : fields_) {
    if (name == key) return &decode;
  }
  for (const auto& [name, decode] : fields_) {
    if (equalFoldASCII(name, key)) return &decode;
  }
  return nullptr;
}

bool JsonFields::apply(const OrderedJson& value) const {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (const auto& [key, member] : value.items()) {
    const Decoder* decode = find(key);
    if (!decode || member.is_null()) continue;
    if (!(*decode)(member)) ok = false;
  }
  return ok;
}

}  // namespace tamsel
