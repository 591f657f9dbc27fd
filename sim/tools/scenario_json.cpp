/*
 * Parses JSON text in one forward pass by recursive descent, building the value and a map from
 * place names to text positions side by side. take() moves the offset, line and column together,
 * so a refusal can name its spot. value() looks at one byte and hands over to the reader for that
 * kind of value, and the object and array readers call it again for what they hold. The first
 * fault throws JsonSyntaxError, so a partly read value is not returned. positionOf() later turns a
 * place name back into a position.
 */
#include "scenario_json.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

// Deeper nesting than any scenario needs only costs stack.
constexpr int kMaxDepth = 64;

std::string positionText(TextPosition p) {
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

class StrictReader {
 public:
  // The reader keeps only a view, so the text must outlive it; readStrictJson() uses both within
  // one expression.
  explicit StrictReader(std::string_view text) : text_(text) {}

  PositionedJson read() {
    // The mark is skipped by setting the offset directly, not through take(), so the first visible
    // character still counts as column 1.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte order mark some editors write
    PositionedJson out;
    skipSpace();
    // The root has no key or index to be recorded under, so it records itself under the empty
    // place, where positionOf() ends its search.
    out.value = value("", true);
    skipSpace();
    if (!atEnd()) refuse(here_, "more text after the end of the JSON value");
    // The map is moved out, so a reader is good for one read().
    out.positions = std::move(positions_);
    return out;
  }

 private:
  // Being noreturn lets functions such as value() and hexDigit() end in a refusal without a return
  // value after it.
  [[noreturn]] static void refuse(TextPosition at, const std::string& what) {
    throw JsonSyntaxError(at, what);
  }

  bool atEnd() const { return i_ >= text_.size(); }
  // Does not check for the end, so callers test atEnd() first. The unsigned result makes bytes
  // from 0x80 up compare as large numbers rather than negative ones.
  unsigned char peek() const { return static_cast<unsigned char>(text_[i_]); }
  unsigned char take() {
    const unsigned char c = peek();
    ++i_;
    if (c == '\n') {
      ++here_.line;
      here_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++here_.column;  // a continuation byte belongs to the character before it
    }
    return c;
  }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) take();
  }
  [[noreturn]] void unexpected() const {
    if (atEnd()) refuse(here_, "the text ends too early");
    const unsigned char c = peek();
    char shown[16];
    if (c >= 0x20 && c < 0x7F)
      std::snprintf(shown, sizeof shown, "'%c'", c);
    else
      std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
    refuse(here_, std::string("unexpected ") + shown);
  }
  void expect(char c, const char* what) {
    skipSpace();
    if (atEnd() || peek() != static_cast<unsigned char>(c)) {
      if (atEnd()) refuse(here_, std::string("the text ends where ") + what + " was expected");
      refuse(here_, std::string(what) + " expected");
    }
    take();
  }

  // With @record the current position is stored for @place. Array elements and the root need that;
  // object() passes false because it has already stored the position of the member's key, which a
  // record here would overwrite.
  Json value(const std::string& place, bool record) {
    if (record) positions_[place] = here_;
    if (atEnd()) unexpected();
    switch (peek()) {
      case '{':
        return object(place);
      case '[':
        return array(place);
      case '"':
        return Json(string());
      case 't':
        return literal("true", Json(true));
      case 'f':
        return literal("false", Json(false));
      case 'n':
        return literal("null", Json(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        unexpected();
    }
  }

  // Checks only the word itself. In "trueish" the literal is taken and the caller then refuses the
  // "i", since it expects a separator or the end.
  Json literal(std::string_view word, Json v) {
    if (text_.substr(i_, word.size()) != word) unexpected();
    for (size_t n = 0; n < word.size(); ++n) take();
    return v;
  }

  // Counts the containers now open, and both exits of object() and array() count down again. It
  // runs before the bracket is taken, so the 65th nested bracket is refused at its own position.
  void enter() {
    if (++depth_ > kMaxDepth) refuse(here_, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  Json object(const std::string& place) {
    enter();
    take();
    Json out = Json::object();
    // Belongs to this one object, so nested and neighbouring objects may reuse a key.
    std::map<std::string, TextPosition> seen;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      take();
      --depth_;
      return out;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') {
        if (atEnd()) refuse(here_, "the text ends inside an object");
        refuse(here_, "a key in double quotes expected");
      }
      const TextPosition keyAt = here_;
      std::string key = string();
      if (auto first = seen.find(key); first != seen.end())
        refuse(keyAt, "\"" + key + "\" is written twice in one object (first at " +
                          positionText(first->second) + ")");
      seen[key] = keyAt;
      const std::string member = place.empty() ? key : place + "." + key;
      positions_[member] = keyAt;
      expect(':', "':' after the key");
      skipSpace();
      out[key] = value(member, false);
      skipSpace();
      if (atEnd()) refuse(here_, "the text ends inside an object");
      // After a comma the loop demands another key, so a trailing comma as in {"a": 1,} is refused
      // at the brace.
      if (peek() == ',') {
        take();
        continue;
      }
      if (peek() == '}') {
        take();
        break;
      }
      refuse(here_, "',' or '}' expected");
    }
    --depth_;
    return out;
  }

  Json array(const std::string& place) {
    enter();
    take();
    Json out = Json::array();
    skipSpace();
    if (!atEnd() && peek() == ']') {
      take();
      --depth_;
      return out;
    }
    for (size_t n = 0;; ++n) {
      skipSpace();
      out.push_back(value(place + "[" + std::to_string(n) + "]", true));
      skipSpace();
      if (atEnd()) refuse(here_, "the text ends inside a list");
      // A comma leads straight to another value(), which refuses a closing bracket, so [1,] is an
      // error too.
      if (peek() == ',') {
        take();
        continue;
      }
      if (peek() == ']') {
        take();
        break;
      }
      refuse(here_, "',' or ']' expected");
    }
    --depth_;
    return out;
  }

  // Faults are reported at the backslash that opened the escape, not at the bad digit.
  unsigned hexDigit(TextPosition escapeAt) {
    if (atEnd()) refuse(escapeAt, "\\u needs four hexadecimal digits");
    const unsigned char c = take();
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    refuse(escapeAt, "\\u needs four hexadecimal digits");
  }
  unsigned codeUnit(TextPosition escapeAt) {
    unsigned v = 0;
    for (int n = 0; n < 4; ++n) v = v * 16 + hexDigit(escapeAt);
    return v;
  }
  // Picks the shortest encoding for the code point. U+20AC falls in the three-byte range and
  // becomes E2 82 AC. escape() has already ruled out zero and lone surrogates, and a surrogate
  // pair cannot exceed U+10FFFF.
  static void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void escape(std::string& out) {
    const TextPosition escapeAt = here_;
    take();  // the backslash
    if (atEnd()) refuse(escapeAt, "the text ends inside an escape");
    switch (take()) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        refuse(escapeAt, "an unknown escape (\\\", \\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\uXXXX)");
    }
    uint32_t cp = codeUnit(escapeAt);
    // string() refuses a raw NUL as well, so no decoded key or text contains one.
    if (cp == 0) refuse(escapeAt, "a text must not hold a NUL byte (\\u0000)");
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      refuse(escapeAt, "a low surrogate without its high one is no character");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(i_, 2) != "\\u")
        refuse(escapeAt, "a high surrogate without its low one is no character");
      take();
      take();
      const uint32_t low = codeUnit(escapeAt);
      if (low < 0xDC00 || low > 0xDFFF)
        refuse(escapeAt, "a high surrogate without its low one is no character");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    putUtf8(out, cp);
  }

  // One UTF-8 character of two to four bytes, checked as the standard has it.
  void utf8(std::string& out) {
    const TextPosition at = here_;
    const unsigned char lead = take();
    size_t more = 0;
    // These bounds are for the second byte and narrow for some leads: E0 and F0 would otherwise
    // admit overlong forms, ED the surrogates, and F4 code points above U+10FFFF. Later bytes take
    // the full range again.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms; a stray continuation
    // byte is refused in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      refuse(at, "a text that is not UTF-8");
    }
    out += static_cast<char>(lead);
    for (size_t n = 0; n < more; ++n) {
      if (atEnd() || peek() < low || peek() > high) refuse(at, "a text that is not UTF-8");
      out += static_cast<char>(take());
      low = 0x80;
      high = 0xBF;
    }
  }

  std::string string() {
    const TextPosition start = here_;
    take();  // the opening quote
    std::string out;
    for (;;) {
      // Reported at the opening quote, because the end of the text would not show which string was
      // left open.
      if (atEnd()) refuse(start, "a text without its closing quote");
      const unsigned char c = peek();
      if (c == '"') {
        take();
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (c == 0) {
        refuse(here_, "a text must not hold a NUL byte");
      } else if (c < 0x20) {
        refuse(here_, "a control character in a text: write it as an escape (\\n, \\t, \\u00XX)");
      } else if (c >= 0x80) {
        utf8(out);
      } else {
        out += static_cast<char>(take());
      }
    }
  }

  // Takes one digit or more, so "1." and "1e" are refused where the digit is missing.
  void digits(const char* what) {
    if (atEnd() || peek() < '0' || peek() > '9') refuse(here_, std::string("a digit expected ") + what);
    while (!atEnd() && peek() >= '0' && peek() <= '9') take();
  }

  Json number() {
    const TextPosition start = here_;
    const size_t from = i_;
    if (peek() == '-') take();
    // Only a zero followed by another digit is refused: "0", "-0" and "0.5" pass, "007" and "-01"
    // do not.
    if (!atEnd() && peek() == '0' && i_ + 1 < text_.size() && text_[i_ + 1] >= '0' && text_[i_ + 1] <= '9')
      refuse(
          start,
          "a number must not start with 0: write it without leading zeros (hexadecimal as text: \"0x...\")");
    digits("in the number");
    // Tells how the number is written, not what it amounts to: 1.0 and 1e3 are stored as floating
    // point even though their values are whole.
    bool whole = true;
    if (!atEnd() && peek() == '.') {
      take();
      digits("after the decimal point");
      whole = false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      take();
      if (!atEnd() && (peek() == '+' || peek() == '-')) take();
      digits("in the exponent");
      whole = false;
    }
    const std::string_view token = text_.substr(from, i_ - from);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // Whole numbers without a sign become uint64_t and negative ones int64_t, so both ends of the
    // 64-bit range stay exact instead of being rounded through a double.
    if (whole && token[0] != '-') {
      uint64_t v = 0;
      // The characters were checked above, so the one failure left for from_chars is a value out
      // of range.
      if (std::from_chars(first, last, v).ec != std::errc())
        refuse(start,
               std::string(token) + " is above 18446744073709551615, the largest number a scenario takes");
      return Json(v);
    }
    if (whole) {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec != std::errc())
        refuse(start,
               std::string(token) + " is below -9223372036854775808, the smallest number a scenario takes");
      return Json(v);
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec != std::errc())
      refuse(start, std::string(token) + " is out of the range of numbers a scenario takes");
    return Json(v);
  }

  std::string_view text_;
  size_t i_ = 0;
  TextPosition here_;
  int depth_ = 0;
  std::map<std::string, TextPosition> positions_;
};

}  // namespace

// Shortens the place one step at a time until it is known: "adapters[0].info.model" is followed by
// "adapters[0].info", "adapters[0]", "adapters" and then the empty place.
TextPosition PositionedJson::positionOf(std::string place) const {
  for (;;) {
    if (auto p = positions.find(place); p != positions.end()) return p->second;
    if (place.empty()) return {};
    // A place ending in a bracket loses its index, any other its last dotted name; with no
    // separator left it becomes empty.
    const size_t cut = place.back() == ']' ? place.rfind('[') : place.rfind('.');
    place.resize(cut == std::string::npos ? 0 : cut);
  }
}

PositionedJson readStrictJson(std::string_view text) { return StrictReader(text).read(); }

}  // namespace qxsim::tools
