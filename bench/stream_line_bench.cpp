// Decoding the daemon's stream lines from memory, in MB/s: the JSON reading alone (the library's
// SAX parser and the project's scanner, both driving the same counting handler) and the two line
// decoders as the stream readers call them. Log lines are the simulated daemon's synthetic
// entries, as its log stream writes them; connection lines are the simulated daemon's, kept as a
// test fixture. Each figure is the median of several runs.
//
// usage: stream_line_bench [RUNS [MILLISECONDS_PER_RUN]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backendclient/connection_line_decoder.h"
#include "backendclient/log_line_decoder.h"
#include "common/json.h"
#include "common/json_sax_scan.h"
#include "simdaemon/log_ring.h"

namespace {

using Clock = std::chrono::steady_clock;
using nbr::common::Json;

// Touches every value, so neither reader's work can be left out.
struct CountingSax : nbr::common::JsonSaxTypes {
  size_t sum = 0;
  bool null() { return ++sum; }
  bool boolean(bool b) { return sum += 1 + b; }
  bool number_integer(number_integer_t n) { return sum += static_cast<size_t>(n) | 1; }
  bool number_unsigned(number_unsigned_t n) { return sum += n | 1; }
  bool number_float(number_float_t, const string_t& raw) { return sum += raw.size() | 1; }
  bool string(string_t& s) { return sum += s.size() | 1; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return ++sum; }
  bool key(string_t& k) { return sum += k.size() | 1; }
  bool end_object() { return ++sum; }
  bool start_array(std::size_t) { return ++sum; }
  bool end_array() { return ++sum; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::vector<std::string> logLines(size_t count) {
  nbr::simdaemon::LogRing ring;
  ring.setCapacity(count);
  ring.appendSynthetic(count);
  std::vector<std::string> lines;
  for (auto& [cursor, text] : ring.after(0, count, SIZE_MAX).entries) {
    lines.push_back("{\"type\":\"log\",\"entry\":" + text + ",\"cursor\":" + std::to_string(cursor) + "}");
  }
  return lines;
}

std::vector<std::string> connectionLines() {
  std::ifstream file(NBR_CONNECTION_LINES);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// MB/s of `decode` over all `lines`, repeated for at least `millis` per run; the median of `runs`.
template <typename Decode>
double medianMBps(const std::vector<std::string>& lines, int runs, int millis, Decode&& decode) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    size_t rounds = 0, accepted = 0;
    auto start = Clock::now();
    double seconds = 0;
    do {
      for (const std::string& line : lines) accepted += decode(line);
      ++rounds;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds * 1000 < millis);
    if (accepted != rounds * lines.size()) {
      std::fprintf(stderr, "bench: a line was refused\n");
      std::exit(1);
    }
    double done = static_cast<double>(rounds * bytes);
    rates.push_back(done / seconds / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

void report(const char* name, const std::vector<std::string>& lines, int runs, int millis, double decoderMBps) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  double library = medianMBps(lines, runs, millis, [](const std::string& line) {
    CountingSax sax;
    return Json::sax_parse(line, &sax) && sax.sum != 0;
  });
  double scanner = medianMBps(lines, runs, millis, [](const std::string& line) {
    CountingSax sax;
    return nbr::common::scanJson(line, sax) && sax.sum != 0;
  });
  std::printf("%s (%zu lines, %.0f bytes each on average):\n", name, lines.size(),
              static_cast<double>(bytes) / lines.size());
  std::printf("  JSON reading alone: library sax_parse %7.1f MB/s, scanJson %7.1f MB/s (%.1fx)\n", library, scanner,
              scanner / library);
  std::printf("  line decoder:       %7.1f MB/s = %.2f us a line\n", decoderMBps,
              static_cast<double>(bytes) / lines.size() / decoderMBps);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int millis = argc > 2 ? std::atoi(argv[2]) : 300;
  if (runs < 1 || millis < 1) {
    std::fprintf(stderr, "usage: stream_line_bench [RUNS [MILLISECONDS_PER_RUN]]\n");
    return 2;
  }
  const std::vector<std::string> logs = logLines(2000), connections = connectionLines();
  if (connections.empty()) {
    std::fprintf(stderr, "bench: no connection lines in %s\n", NBR_CONNECTION_LINES);
    return 1;
  }
  std::printf("medians of %d runs of %d ms\n", runs, millis);
  report("log lines", logs, runs, millis, medianMBps(logs, runs, millis, [](const std::string& line) {
           nbr::backendclient::LogStreamEvent event;
           return nbr::backendclient::decodeLogStreamLine(line, event);
         }));
  report("connection lines", connections, runs, millis,
         medianMBps(connections, runs, millis, [](const std::string& line) {
           nbr::backendclient::ConnectionStreamEvent event;
           return nbr::backendclient::decodeConnectionStreamLine(line, event);
         }));
  return 0;
}
