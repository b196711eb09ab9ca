#include "common/json_sax_scan.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "sax_event_recorder.h"

namespace nbr::common {
namespace {

using sax_recording::runLibrarySax;
using sax_recording::runScanJson;
using sax_recording::SaxRun;
using sax_recording::shownBytes;

// The scanner reads a copy of exactly the text's size, so the sanitizer build sees a read past it.
SaxRun scannedAlone(std::string_view text, size_t refuseAt = std::numeric_limits<size_t>::max()) {
  std::vector<char> copy(text.begin(), text.end());
  return runScanJson(std::string_view(copy.data(), copy.size()), refuseAt);
}

// Both readers must give the same result and the same events, also when the handler stops them
// at any event. Returns whether the library accepted `text`.
bool expectSameAsLibrary(std::string_view text, bool everyStop = false) {
  SCOPED_TRACE(shownBytes(text.substr(0, 200)));
  SaxRun library = runLibrarySax(text), scanner = scannedAlone(text);
  EXPECT_EQ(scanner.ok, library.ok);
  EXPECT_EQ(scanner.events, library.events);
  if (everyStop) {
    for (size_t stop = 0; stop < library.events.size(); ++stop) {
      SaxRun stoppedLibrary = runLibrarySax(text, stop), stoppedScanner = scannedAlone(text, stop);
      EXPECT_FALSE(stoppedScanner.ok);
      EXPECT_EQ(stoppedScanner.events, stoppedLibrary.events) << "stopped at event " << stop;
    }
  }
  return library.ok;
}

std::string repeated(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Containers `levels` deep, arrays and objects taking turns.
std::string mixedNesting(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    bool array = i % 3 == 0;
    open += array ? "[1," : R"({"k":)";
    close.insert(0, array ? "]" : "}");
  }
  return open + "null" + close;
}

TEST(JsonSaxScanTest, AcceptsRefusesAndReportsAsTheLibrary) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // White space: only space, tab, line feed and carriage return.
      {" \t\n\r{}\r\n\t ", true},
      {"\f{}", false},
      {"{}\v", false},
      {"\xC2\xA0{}", false},
      // A byte order mark only at the very start, and only whole.
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB\xBF \"x\"", true},
      {" \xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"\xEF\xBB{}", false},
      {"\xEF", false},
      {"\xEF\xBB\xBF", false},
      {"{}\xEF\xBB\xBF", false},
      // Empty input; a NUL byte where a token starts ends the input.
      {"", false},
      {"   ", false},
      {"\0"s, false},
      {"{}\0"s, true},
      {"{} \0 trailing"s, true},
      {"[1\0]"s, false},
      {"{\"a\":\0}"s, false},
      // Anything after the value.
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"[] ,", false},
      {"{},", false},
      // Literals.
      {"true", true},
      {"false", true},
      {"null", true},
      {"[true,false,null]", true},
      {"tru", false},
      {"nul", false},
      {"nulll", false},
      {"truefalse", false},
      {"True", false},
      {"nan", false},
      {"Infinity", false},
      {"-Infinity", false},
      // Numbers, and which event each becomes.
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"0.0", true},
      {"00", false},
      {"01", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"1e-", false},
      {"+1", false},
      {"-", false},
      {"--1", false},
      {"[-]", false},
      {"1x", false},
      {"0x10", false},
      {"1E+2", true},
      {"1e-2", true},
      {"0e0", true},
      {"0E-0", true},
      {"1e01", true},
      {"0.1", true},
      {"1.5e308", true},
      {"1e309", false},
      {"-1e309", false},
      {"1e-400", true},
      {"-1e-400", true},
      {"2.2250738585072011e-308", true},
      {"4.9e-324", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
      {"-123456789012345678901234567890", true},
      {"1" + std::string(300, '0'), true},
      {"1" + std::string(400, '0'), false},
      {"[1.5,-2,3,1e2,-0e-0]", true},
      // Every escape.
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u0000")", true},
      {R"("\u001f\u007F\u0080")", true},
      {R"("\u00e9\u20AC\uFFFF")", true},
      {R"("\uD83D\uDE00")", true},
      {R"("\udbff\udfff")", true},
      {R"("a\ud800\udc00b")", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\ude00\ud83d")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ud83dx")", false},
      {R"("\ud83d\")", false},
      {R"("\ud83d\ud83d")", false},
      {R"("\ud83d\uDE0")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\x41")", false},
      {R"("\'")", false},
      {R"("\U0041")", false},
      {R"("\)", false},
      {R"("\")", false},
      {R"("abc)", false},
      {R"(")", false},
      // Control characters must be escaped; DEL need not.
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"a\0b\""s, false},
      {"\"\x7f\"", true},
      // UTF-8: well formed, overlong, surrogates, beyond U+10FFFF, cut short.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
      {"\"\xC2\x80\xDF\xBF\"", true},
      {"\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"", true},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", true},
      {"\"\xC0\xAF\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xE0\x9F\xBF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xED\xBF\xBF\"", false},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\x80\"", false},
      {"\"\xBF\"", false},
      {"\"\xC3\"", false},
      {"\"\xC3", false},
      {"\"\xE2\x82\"", false},
      {"\"\xE2\x82", false},
      {"\"\xF0\x9F\x98\"", false},
      {"\"\xC3\xA9", false},
      {"\"\xC3\x41\"", false},
      {"\"\xE2\x28\xA1\"", false},
      {"\"\xF0\x9F\x98\x80\x80\"", false},
      // Structure.
      {"{", false},
      {"}", false},
      {"[", false},
      {"]", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {"{,}", false},
      {"{1:2}", false},
      {R"({"a":1 "b":2})", false},
      {"[1 2]", false},
      {R"({"a":1])", false},
      {"[1}", false},
      {R"({"a":[1,{"b":null}],"c":{},"d":[],"":"","a":2})", true},
      {"[[[]],[{}]]", true},
      {"[[[]]", false},
      // Deeper than the open containers kept inline, taking turns between arrays and objects.
      {repeated("[", 1000) + repeated("]", 1000), true},
      {repeated("[", 1000) + repeated("]", 999), false},
      {repeated("[", 300) + "}" + repeated("]", 299), false},
      {mixedNesting(255), true},
      {mixedNesting(256), true},
      {mixedNesting(257), true},
      {mixedNesting(600), true},
      {mixedNesting(600).substr(0, mixedNesting(600).size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shownBytes(c.text.substr(0, 200)));
    EXPECT_EQ(expectSameAsLibrary(c.text, c.text.size() < 200), c.ok);
  }
}

// Strings of every length around the eight bytes tested at once, with a byte that ends the plain
// run at every place: each must be found where it is.
TEST(JsonSaxScanTest, FindsEveryStopInAStringWhereverItIs) {
  const std::string stops[] = {
      "\"",       "\\n",          "\\u00e9",          "\x01", "\x1f", "\x7f", " ",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xFF", "\x80", std::string(1, '\0')};
  int accepted = 0, refused = 0;
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const std::string& stop : stops) {
        std::string body(length, 'a');
        for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
        body.insert(at, stop);
        ++(expectSameAsLibrary("[\"" + body + "\"]") ? accepted : refused);
        ++(expectSameAsLibrary(R"({")" + body + R"(":1})") ? accepted : refused);
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// Like the library, a float's text is read with the decimal point of the C library's locale (a
// desktop toolkit sets it from the environment), and the handler gets the text as it was read.
TEST(JsonSaxScanTest, ReadsFloatsWithTheLocalesDecimalPoint) {
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : commaLocales) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr && *std::localeconv()->decimal_point == ',') {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    std::setlocale(LC_NUMERIC, previous.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  for (const char* text : {"1.5", "[-0.25e2,1e3,0.1]", R"({"a":123.456})", "1,5", "1.5.5"}) expectSameAsLibrary(text);
  std::setlocale(LC_NUMERIC, previous.c_str());
}

std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream file(std::string(NBR_STREAM_FIXTURES) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The simulated daemon's log and connection lines, then each cut short, with each byte dropped,
// with each byte replaced by bytes that mean something to the grammar or to UTF-8 (taking turns), and
// with each number or string swapped for another of a different form.
TEST(JsonSaxScanTest, AgreesWithTheLibraryOnDaemonLinesAndTheirMutations) {
  std::vector<std::string> lines = fixtureLines("log_stream.ndjson");
  const std::vector<std::string> connections = fixtureLines("connection_stream.ndjson");
  ASSERT_GE(lines.size(), 10u);
  ASSERT_GE(connections.size(), 7u);
  lines.insert(lines.end(), connections.begin(), connections.end());

  const std::string replacements[] = {
      "\"",   "{",    "}",    "[",    "]",    ",",    ":",   "-",  "+",    "0",
      "9",    "e",    ".",    "n",    "t",    "\\",   " ",   "\t", "\x01", std::string(1, '\0'),
      "\x7f", "\x80", "\xC3", "\xE2", "\xED", "\xF4", "\xFF"};
  const std::string values[] = {"-0",
                                "0.5e-3",
                                "1E400",
                                "-9223372036854775809",
                                "18446744073709551616",
                                R"("")",
                                R"("\u00e9\ud83d\ude00\n\"\\")",
                                R"("\ud800")",
                                "\"\xE4\xBD\xA0\"",
                                "[]",
                                "{}"};
  int accepted = 0, refused = 0;
  auto check = [&](const std::string& line) { ++(expectSameAsLibrary(line) ? accepted : refused); };
  for (const std::string& line : lines) {
    check(line);
    const size_t reach = std::min<size_t>(line.size(), 1200);
    for (size_t n = 0; n < reach; ++n) {
      check(line.substr(0, n));
      check(line.substr(0, n) + line.substr(n + 1));
      for (size_t k = 0; k < 3; ++k) {
        const std::string& r = replacements[(n * 3 + k) % std::size(replacements)];
        check(line.substr(0, n) + r + line.substr(n + 1));
      }
    }
    // Every member's value that is a number or a string.
    for (size_t colon = line.find("\":"); colon < reach; colon = line.find("\":", colon + 1)) {
      size_t at = colon + 2, end = at;
      if (line[at] == '"') {
        end = line.find('"', at + 1) + 1;
      } else {
        while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') ++end;
      }
      for (const std::string& value : values) check(line.substr(0, at) + value + line.substr(end));
    }
    if (HasFailure()) break;
  }
  // Both kinds come in number, so neither side of the comparison is idle.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(refused, 15000);
}

}  // namespace
}  // namespace nbr::common
