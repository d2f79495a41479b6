/*
 * Writes JSON with HTML-sensitive characters escaped, parses JSON under a nesting limit, and fills
 * records from objects. parseJSON drives a SAX handler that forwards every event to nlohmann's DOM
 * builder. The handler also counts open arrays and objects, so input nested too deeply stops the
 * parse. JsonFields collects name and decoder pairs through chained calls. Its apply then walks an
 * object's members, finds each key's decoder and runs it. The typed helpers are decoders built on
 * custom.
 */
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

// Builds the value as nlohmann's own DOM parser does, but stops the parse at the first array
// or object nested deeper than kMaxJsonDepth: a deeper value is never built, so nothing later
// copies, compares or dumps it recursively.
class BoundedDomParser {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<OrderedJson>;

  // Passing false turns off exceptions, so a syntax error makes the handler return false instead
  // of throwing.
  explicit BoundedDomParser(OrderedJson& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(OrderedJson::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  // A false from enter stops the parse before the DOM builder opens the container.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    // depth_ counts open containers. With kMaxJsonDepth at 64, the 64th nested container is
    // entered and the 65th is refused.
    if (depth_ == kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

// Only A to Z are folded onto a to z. Every other byte, non-ASCII letters included, must match
// exactly.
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
  BoundedDomParser sax(result);
  // With wholeText false, the parse ends after the first value instead of requiring the end of
  // input.
  bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, wholeText);
  // Any of the three conditions drops the value, so a partly built result never leaves this
  // function.
  if (!ok || sax.tooDeep() || result.is_discarded()) return std::nullopt;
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
    // nlohmann stores parsed non-negative integers as unsigned, so this branch sees only negative
    // ones. The next branch takes the rest up to INT64_MAX, which means 9223372036854775808 fails.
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

JsonFields& JsonFields::optionalInteger(std::string name, std::optional<std::int64_t>* dest) {
  return custom(std::move(name), [dest](const OrderedJson& v) {
    std::int64_t n = 0;
    // This reuses the integer rules by wrapping `v` as member "n" of a one-field object. apply
    // never calls this decoder for null, so dest then stays as it was.
    if (!JsonFields().integer("n", &n).apply(OrderedJson{{"n", v}})) return false;
    *dest = n;
    return true;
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

// Two passes let an exact match win over an earlier case-folded one. With fields "id" and "ID",
// the key "ID" picks the second. Among equal names, the first registered wins.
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
  // Members are handled in the object's order. A failing member does not stop the loop, so every
  // other field is still filled.
  for (const auto& [key, member] : value.items()) {
    const Decoder* decode = find(key);
    if (!decode || member.is_null()) continue;
    if (!(*decode)(member)) ok = false;
  }
  return ok;
}

}  // namespace tamsel
