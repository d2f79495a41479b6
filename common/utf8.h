// UTF-8 text measured in Unicode code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::utf8 {

// Returns the code points of `text`; every byte that does not start a valid UTF-8 sequence
// (including surrogates and overlong forms) becomes one U+FFFD.
std::u32string decode(std::string_view text);

// Returns the UTF-8 form of `points`; invalid code points are written as U+FFFD.
std::string encode(std::u32string_view points);

// Returns `text` re-encoded with at most `limit` code points (invalid bytes become U+FFFD).
std::string cut(std::string_view text, std::size_t limit);

// Returns `text` without Unicode white space at either end.
std::string trimSpace(std::string_view text);

// Returns true for Unicode white space (the White_Space characters of Latin-1 and category Zs,
// plus line and paragraph separators).
bool isSpace(char32_t c);

}  // namespace tamsel::utf8
