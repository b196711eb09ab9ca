#pragma once

// Reads one JSON text into the events of nlohmann's SAX interface. It accepts and refuses exactly
// what `Json::sax_parse(text, &sax)` does and gives the same events with the same values. The
// library's lexer takes the input one character at a time through an adapter and appends each to
// its token; on the daemon's streams, thousands of lines a second, that was most of the cost of a
// line. Here a string without escapes is found in one pass and assigned at once, and one buffer
// serves every string and number of the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nbr::common {

namespace json_scan_detail {

enum class Token : uint8_t {
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  NameSeparator,
  ValueSeparator,
  True,
  False,
  Null,
  String,
  Unsigned,
  Integer,
  Float,
  End,
  Error,
};

// The same tokens as the library's lexer: a NUL byte where a token starts ends the input, a
// float that does not fit a double is an error.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first token; a UTF-8 byte order mark may come before it.
  Token first();

  Token next() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    if (p_ == end_) return Token::End;
    switch (*p_) {
      case '{':
        return step(Token::BeginObject);
      case '}':
        return step(Token::EndObject);
      case '[':
        return step(Token::BeginArray);
      case ']':
        return step(Token::EndArray);
      case ':':
        return step(Token::NameSeparator);
      case ',':
        return step(Token::ValueSeparator);
      case '"':
        return scanString();
      case 't':
        return literal("true", Token::True);
      case 'f':
        return literal("false", Token::False);
      case 'n':
        return literal("null", Token::Null);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scanNumber();
      case '\0':
        return Token::End;
      default:
        return Token::Error;
    }
  }

  // A string's value, or a float's text as the library passes it; the handler may take it.
  std::string& text() { return text_; }
  int64_t integer() const { return integer_; }
  uint64_t unsignedValue() const { return unsigned_; }
  double floating() const { return float_; }

 private:
  // A one-character token.
  Token step(Token token) {
    ++p_;
    return token;
  }
  Token literal(std::string_view word, Token token) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return Token::Error;
    p_ += word.size();
    return token;
  }
  Token scanString();
  Token scanNumber();

  const char* p_;
  const char* end_;
  std::string text_;
  int64_t integer_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
};

// The open containers, innermost last: true for an array. Typical lines nest a few levels; a
// handler without a depth limit may meet any depth, so deeper levels spill to the heap.
class OpenContainers {
 public:
  bool empty() const { return size_ == 0; }
  bool innermostIsArray() const {
    size_t i = size_ - 1;
    return i < kInline ? (bits_[i / 64] >> (i % 64)) & 1 : more_.back();
  }
  void push(bool array) {
    if (size_ < kInline) {
      uint64_t bit = uint64_t{1} << (size_ % 64);
      bits_[size_ / 64] = array ? bits_[size_ / 64] | bit : bits_[size_ / 64] & ~bit;
    } else {
      more_.push_back(array);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kInline) more_.pop_back();
  }

 private:
  static constexpr size_t kInline = 256;
  std::array<uint64_t, kInline / 64> bits_{};
  std::vector<bool> more_;
  size_t size_ = 0;
};

}  // namespace json_scan_detail

// Reads `text` as exactly one JSON value (white space around it) and calls `sax` as
// `Json::sax_parse(text, &sax)` does, in the same order. Returns false on a syntax error, where
// the handler's parse_error is not called, or as soon as a handler call returns false.
template <typename Sax>
bool scanJson(std::string_view text, Sax& sax) {
  using json_scan_detail::Token;
  json_scan_detail::Lexer lexer(text);
  json_scan_detail::OpenContainers open;
  Token token = lexer.first();
  for (;;) {
    // `token` starts a value.
    switch (token) {
      case Token::BeginObject:
        if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
        token = lexer.next();
        if (token == Token::EndObject) {
          if (!sax.end_object()) return false;
          break;
        }
        if (token != Token::String || !sax.key(lexer.text()) || lexer.next() != Token::NameSeparator) return false;
        open.push(false);
        token = lexer.next();
        continue;
      case Token::BeginArray:
        if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
        token = lexer.next();
        if (token == Token::EndArray) {
          if (!sax.end_array()) return false;
          break;
        }
        open.push(true);
        continue;
      case Token::String:
        if (!sax.string(lexer.text())) return false;
        break;
      case Token::Unsigned:
        if (!sax.number_unsigned(lexer.unsignedValue())) return false;
        break;
      case Token::Integer:
        if (!sax.number_integer(lexer.integer())) return false;
        break;
      case Token::Float:
        if (!sax.number_float(lexer.floating(), lexer.text())) return false;
        break;
      case Token::True:
      case Token::False:
        if (!sax.boolean(token == Token::True)) return false;
        break;
      case Token::Null:
        if (!sax.null()) return false;
        break;
      default:
        return false;
    }
    // A value has ended: a separator leads to the next one, or containers close.
    for (;;) {
      if (open.empty()) return lexer.next() == Token::End;
      token = lexer.next();
      bool array = open.innermostIsArray();
      if (token == Token::ValueSeparator) {
        if (!array && (lexer.next() != Token::String || !sax.key(lexer.text()) || lexer.next() != Token::NameSeparator))
          return false;
        token = lexer.next();
        break;
      }
      if (token != (array ? Token::EndArray : Token::EndObject)) return false;
      if (!(array ? sax.end_array() : sax.end_object())) return false;
      open.pop();
    }
  }
}

}  // namespace nbr::common
