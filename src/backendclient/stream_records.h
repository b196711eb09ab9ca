/*
 * Plain data records for two feeds, logs and connections, each with a snapshot type and a per-line
 * stream event type. A record names its JSON keys once, in jsonFields(), and the macro after each
 * struct declares the codec that stream_records.cpp defines. Lines of the live streams take
 * another path: readStream hands them to decodeLogStreamLine and decodeConnectionStreamLine, which
 * fill the event types without building a document. A key that changes here therefore has to be
 * checked against those decoders too.
 */
#pragma once

// Records of the log and connection feeds (snapshots and newline-delimited stream events).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using common::Omit;

struct LogEntry {
  uint64_t cursor = 0;
  std::string time;
  std::string level;
  std::string component;
  std::string event;
  std::string message;
  // May be absent, null or an object; fromJson refuses anything else with a type error, so an
  // array or a bare string here fails the whole entry.
  Json fields;
  std::string operationId;

  // Pairs each wire key with a pointer to its member, so no instance is needed. The quoted string
  // is the wire name: renaming the C++ member alone leaves the JSON as it was, while editing the
  // string changes the protocol.
  static constexpr auto jsonFields() {
    using R = LogEntry;
    return fieldList(jsonField("cursor", &R::cursor), jsonField("time", &R::time), jsonField("level", &R::level),
                     jsonField("component", &R::component), jsonField("event", &R::event),
                     jsonField("message", &R::message), jsonField("fields", &R::fields, Omit::Empty),
                     jsonField("operationId", &R::operationId, Omit::Empty));
  }
};
// The codec of this record is written by hand in stream_records.cpp, unlike the other records
// here, because reading adds the check on "fields" before the generic conversion runs.
NBR_JSON_RECORD_DECLARE(LogEntry)

// One line of the log stream; "connected" is made by the client.
struct LogStreamEvent {
  std::string type;
  // Empty in the "connected" event, for which readStream sets the type and nothing else, so a
  // handler must test it before use. The optional stores the entry in place, which is why LogEntry
  // has to be defined above.
  std::optional<LogEntry> entry;
  // Stays 0 in the "connected" event, so a handler that saves its position for a later "after"
  // value should not take it from there.
  uint64_t cursor = 0;
  uint64_t earliestCursor = 0;
  std::string time;

  static constexpr auto jsonFields() {
    using R = LogStreamEvent;
    return fieldList(jsonField("type", &R::type), jsonField("entry", &R::entry, Omit::Empty),
                     jsonField("cursor", &R::cursor, Omit::Empty),
                     jsonField("earliestCursor", &R::earliestCursor, Omit::Empty),
                     jsonField("time", &R::time, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(LogStreamEvent)

struct LogSnapshot {
  // No value and an empty list are two different states; test the optional before iterating.
  std::optional<std::vector<LogEntry>> entries;
  uint64_t earliestCursor = 0;
  uint64_t latestCursor = 0;
  uint64_t nextCursor = 0;
  bool gap = false;

  static constexpr auto jsonFields() {
    using R = LogSnapshot;
    return fieldList(jsonField("entries", &R::entries), jsonField("earliestCursor", &R::earliestCursor),
                     jsonField("latestCursor", &R::latestCursor), jsonField("nextCursor", &R::nextCursor),
                     jsonField("gap", &R::gap));
  }
};
NBR_JSON_RECORD_DECLARE(LogSnapshot)

struct ConnectionRuleRef {
  std::string id;
  std::string title;

  static constexpr auto jsonFields() {
    using R = ConnectionRuleRef;
    return fieldList(jsonField("id", &R::id), jsonField("title", &R::title));
  }
};
NBR_JSON_RECORD_DECLARE(ConnectionRuleRef)

// One forwarded session; state "closed" marks a finished one.
struct ForwardConnection {
  std::string id;
  std::string kind;
  std::string state;
  std::string hostname;
  std::string target;
  // As with the entries of a log snapshot, the optional has to be tested before the rules are
  // walked.
  std::optional<std::vector<ConnectionRuleRef>> matchedRules;
  // A number of its own on the wire. Nothing here ties it to the size of matchedRules, so neither
  // should be derived from the other.
  int64_t matchedRuleCount = 0;
  std::string sourceAddress;
  std::string startedAt;
  // Absent and an empty string are distinct here, which is why this time is optional while
  // startedAt is a plain string.
  std::optional<std::string> endedAt;
  // The four traffic figures are unsigned, so a difference between two readings must be taken
  // larger minus smaller: 5 - 8 would wrap to a value near 2^64.
  uint64_t uploadBytes = 0;
  uint64_t downloadBytes = 0;
  uint64_t uploadBytesPerSecond = 0;
  uint64_t downloadBytesPerSecond = 0;

  static constexpr auto jsonFields() {
    using R = ForwardConnection;
    return fieldList(jsonField("id", &R::id), jsonField("kind", &R::kind), jsonField("state", &R::state),
                     jsonField("hostname", &R::hostname), jsonField("target", &R::target),
                     jsonField("matchedRules", &R::matchedRules), jsonField("matchedRuleCount", &R::matchedRuleCount),
                     jsonField("sourceAddress", &R::sourceAddress), jsonField("startedAt", &R::startedAt),
                     jsonField("endedAt", &R::endedAt, Omit::Empty), jsonField("uploadBytes", &R::uploadBytes),
                     jsonField("downloadBytes", &R::downloadBytes),
                     jsonField("uploadBytesPerSecond", &R::uploadBytesPerSecond),
                     jsonField("downloadBytesPerSecond", &R::downloadBytesPerSecond));
  }
};
NBR_JSON_RECORD_DECLARE(ForwardConnection)

struct ConnectionSnapshot {
  // The fields from epoch to cursor and the three counts recur in ConnectionStreamEvent with the
  // same types and keys, so a consumer can carry values from one to the other without conversion.
  // Change them in both places.
  std::string epoch;
  uint64_t trafficGeneration = 0;
  uint64_t uploadTotalBytes = 0;
  uint64_t downloadTotalBytes = 0;
  uint64_t cursor = 0;
  int64_t activeCount = 0;
  int64_t recentCount = 0;
  int64_t untrackedActive = 0;
  // Both lists hold the same record type, so a connection looks alike whichever list it is in; its
  // own state field tells whether it has finished.
  std::optional<std::vector<ForwardConnection>> active;
  std::optional<std::vector<ForwardConnection>> recent;

  static constexpr auto jsonFields() {
    using R = ConnectionSnapshot;
    return fieldList(jsonField("epoch", &R::epoch), jsonField("trafficGeneration", &R::trafficGeneration),
                     jsonField("uploadTotalBytes", &R::uploadTotalBytes),
                     jsonField("downloadTotalBytes", &R::downloadTotalBytes), jsonField("cursor", &R::cursor),
                     jsonField("activeCount", &R::activeCount), jsonField("recentCount", &R::recentCount),
                     jsonField("untrackedActive", &R::untrackedActive), jsonField("active", &R::active),
                     jsonField("recent", &R::recent));
  }
};
NBR_JSON_RECORD_DECLARE(ConnectionSnapshot)

// One line of the connection stream; types other than update and gap are heartbeats.
struct ConnectionStreamEvent {
  // readStream passes a "connected" event through this type as well, before the first line is
  // read; in it every other field keeps its default, so its zero totals and counts are no
  // measurement.
  std::string type;
  std::string epoch;
  uint64_t trafficGeneration = 0;
  uint64_t uploadTotalBytes = 0;
  uint64_t downloadTotalBytes = 0;
  uint64_t cursor = 0;
  uint64_t earliestCursor = 0;
  int64_t activeCount = 0;
  int64_t recentCount = 0;
  int64_t untrackedActive = 0;
  // Carries whole ForwardConnection records, not changed fields, whereas removed carries bare
  // strings. Either list may be absent.
  std::optional<std::vector<ForwardConnection>> upserts;
  std::optional<std::vector<std::string>> removed;
  std::string time;

  static constexpr auto jsonFields() {
    using R = ConnectionStreamEvent;
    // Totals and counts lack the Omit::Empty mark, since a zero there is a real value; cursor,
    // earliestCursor, the two lists and time carry it.
    return fieldList(
        jsonField("type", &R::type), jsonField("epoch", &R::epoch),
        jsonField("trafficGeneration", &R::trafficGeneration), jsonField("uploadTotalBytes", &R::uploadTotalBytes),
        jsonField("downloadTotalBytes", &R::downloadTotalBytes), jsonField("cursor", &R::cursor, Omit::Empty),
        jsonField("earliestCursor", &R::earliestCursor, Omit::Empty), jsonField("activeCount", &R::activeCount),
        jsonField("recentCount", &R::recentCount), jsonField("untrackedActive", &R::untrackedActive),
        jsonField("upserts", &R::upserts, Omit::Empty), jsonField("removed", &R::removed, Omit::Empty),
        jsonField("time", &R::time, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(ConnectionStreamEvent)

}  // namespace nbr::backendclient
