// Log events through StreamLogs from the simulated daemon, next to parsing the same lines from
// memory with the same JSON library. Prints events per second and the cost ratio.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backendclient/client.h"
#include "backendclient/log_line_decoder.h"
#include "bench_daemon.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  auto daemon = startBenchDaemon();
  if (!daemon) return 1;
  (*daemon)->setLogCapacity(count + 10);
  (*daemon)->appendSyntheticLogs(count);
  nbr::backendclient::Client client = daemon->client();

  // A first, untimed pass keeps the events, to give the in-memory pass the same lines.
  std::vector<nbr::backendclient::LogStreamEvent> received;
  received.reserve(count);
  const auto enough = nbr::common::Error::make("enough");
  client.StreamLogs(nbr::common::Context::background(), "ipc", 0,
                    [&](const nbr::backendclient::LogStreamEvent& e) -> nbr::common::Status {
                      if (e.type != "log") return {};
                      received.push_back(e);
                      if (received.size() >= count) return nbr::common::fail(enough);
                      return {};
                    });
  // The timed pass only counts, as the in-memory pass below only decodes.
  size_t events = 0;
  auto t0 = Clock::now();
  auto done = client.StreamLogs(nbr::common::Context::background(), "ipc", 0,
                                [&](const nbr::backendclient::LogStreamEvent& e) -> nbr::common::Status {
                                  if (e.type != "log") return {};
                                  if (++events >= count) return nbr::common::fail(enough);
                                  return {};
                                });
  auto t1 = Clock::now();
  if (events < count || received.size() < count) {
    std::fprintf(stderr, "bench: stream ended after %zu events: %s\n", events,
                 done ? "clean end" : done.error().text().c_str());
    return 1;
  }
  // The same lines decoded from memory, without the socket.
  std::vector<std::string> lines;
  lines.reserve(received.size());
  for (const auto& e : received) lines.push_back(nbr::common::encode(nbr::backendclient::toJson(e)));
  // With the client's own line decoder (the JSON scanner's events straight into the record)...
  auto t2 = Clock::now();
  size_t parsed = 0;
  for (const std::string& line : lines) {
    nbr::backendclient::LogStreamEvent e;
    if (nbr::backendclient::decodeLogStreamLine(line, e)) ++parsed;
  }
  auto t3 = Clock::now();
  // ...and, for reference, through a parsed document.
  size_t viaDocument = 0;
  for (const std::string& line : lines) {
    nbr::backendclient::LogStreamEvent e;
    if (nbr::common::decodeRecord(nbr::common::Json::parse(line), e)) ++viaDocument;
  }
  auto t4 = Clock::now();
  double streamSeconds = std::chrono::duration<double>(t1 - t0).count();
  double memorySeconds = std::chrono::duration<double>(t3 - t2).count();
  double streamOnly = streamSeconds;
  std::printf("StreamLogs: %zu events in %.3f s = %.0f events/s (goal >= 200000)\n", events, streamOnly,
              events / streamOnly);
  std::printf("in-memory parse of the same lines: %.3f s = %.0f events/s\n", memorySeconds, parsed / memorySeconds);
  std::printf("(through a parsed document: %.0f events/s)\n",
              viaDocument / std::chrono::duration<double>(t4 - t3).count());
  std::printf("ratio stream / in-memory: %.2f (goal <= 1.5)\n", streamOnly / memorySeconds);
  return 0;
}
