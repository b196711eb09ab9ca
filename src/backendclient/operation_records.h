/*
 * Plain data records that carry the outcome of daemon operations to the caller and to and from
 * JSON. Each record lists its members once in jsonFields, and that list drives its codec; the
 * macro after the struct declares the codec and operation_records.cpp defines it. Most result
 * records share one shape: ok, errorCode and message, plus a payload that keeps its defaults on
 * failure. Fields marked Omit::Empty are left out of the JSON when they hold nothing, so a reader
 * must take a missing key as the default.
 */
#pragma once

// Results of the daemon operations: engine operations, trials, certificates, exports, DNS server
// tests, forced disconnection and the support page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backendclient/status_records.h"
#include "backendclient/stream_records.h"
#include "common/record.h"

namespace nbr::backendclient {

// An engine operation or rule activation tracked by the daemon.
struct Operation {
  std::string id;
  std::string action;
  std::string state;
  std::string startedAt;
  // Left out of the JSON while empty, whereas startedAt is written even when empty.
  std::string finishedAt;
  // Zero counts as empty and is not written, so a reader cannot tell revision 0 from none.
  uint64_t configRevision = 0;
  std::string failedComponent;
  std::string errorCode;
  std::string message;
  std::string detail;
  // This flag and noop are written even when false, so their keys can be relied on.
  bool recovered = false;
  bool noop = false;

  static constexpr auto jsonFields() {
    using R = Operation;
    // The quoted names are the JSON keys and are independent of the member names: renaming a
    // member is harmless, but changing a string breaks the exchange with the other side. A new
    // member that is not listed here is neither read nor written.
    return fieldList(jsonField("id", &R::id), jsonField("action", &R::action), jsonField("state", &R::state),
                     jsonField("startedAt", &R::startedAt), jsonField("finishedAt", &R::finishedAt, Omit::Empty),
                     jsonField("configRevision", &R::configRevision, Omit::Empty),
                     jsonField("failedComponent", &R::failedComponent, Omit::Empty),
                     jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message),
                     jsonField("detail", &R::detail, Omit::Empty), jsonField("recovered", &R::recovered),
                     jsonField("noop", &R::noop));
  }
};
// Needs a matching NBR_JSON_RECORD_DEFINE in operation_records.cpp; a new record has to be added
// in both places.
NBR_JSON_RECORD_DECLARE(Operation)

struct OperationResult {
  // False by default, so a result that was not filled in reads as a failure.
  bool ok = false;
  std::string errorCode;
  std::string message;
  std::string failedComponent;
  // Kept apart from operation.id because on failure `operation` stays at its defaults, while the
  // ID can still be known from the request or the daemon's error.
  std::string operationId;
  Operation operation;

  static constexpr auto jsonFields() {
    using R = OperationResult;
    // The operation key has no Omit, so a failed result also carries an operation object, with an
    // empty id. Test ok before reading it.
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("failedComponent", &R::failedComponent, Omit::Empty),
                     jsonField("operationId", &R::operationId, Omit::Empty), jsonField("operation", &R::operation));
  }
};
NBR_JSON_RECORD_DECLARE(OperationResult)

struct TrialResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  std::string failedComponent;
  // The daemon's detail stays separate here, while for engine operations it is merged into the
  // message.
  std::string detail;
  TrialStatus trial;

  static constexpr auto jsonFields() {
    using R = TrialResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("failedComponent", &R::failedComponent, Omit::Empty),
                     jsonField("detail", &R::detail, Omit::Empty), jsonField("trial", &R::trial));
  }
};
NBR_JSON_RECORD_DECLARE(TrialResult)

struct TrustStoreStatus {
  std::string name;
  std::string state;
  std::string message;

  static constexpr auto jsonFields() {
    using R = TrustStoreStatus;
    return fieldList(jsonField("name", &R::name), jsonField("state", &R::state),
                     jsonField("message", &R::message, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(TrustStoreStatus)

struct CertificateStatus {
  bool generated = false;
  // Text and not a bool, so it must be compared with a state name; a non-empty string is not in
  // itself a yes.
  std::string trusted;
  std::string expiresAt;
  // Written even when unset, unlike trustStores below, which is left out then.
  std::optional<std::vector<std::string>> domains;
  std::string fingerprintSHA256;
  std::string trustStore;
  std::string message;
  std::optional<std::vector<TrustStoreStatus>> trustStores;

  static constexpr auto jsonFields() {
    using R = CertificateStatus;
    return fieldList(jsonField("generated", &R::generated), jsonField("trusted", &R::trusted),
                     jsonField("expiresAt", &R::expiresAt, Omit::Empty), jsonField("domains", &R::domains),
                     jsonField("fingerprintSHA256", &R::fingerprintSHA256, Omit::Empty),
                     jsonField("trustStore", &R::trustStore, Omit::Empty),
                     jsonField("message", &R::message, Omit::Empty),
                     jsonField("trustStores", &R::trustStores, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(CertificateStatus)

struct CertificateResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  CertificateStatus status;

  static constexpr auto jsonFields() {
    using R = CertificateResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("status", &R::status));
  }
};
NBR_JSON_RECORD_DECLARE(CertificateResult)

// A file the daemon produced (root certificate or diagnostics bundle), ready to be saved.
struct CertificateExportResult {
  // DiagnosticsBundle is an alias of this type, so a change to these fields alters both kinds of
  // export.
  bool ok = false;
  std::string errorCode;
  std::string message;
  std::string fileName;
  std::string mimeType;
  // JSON cannot hold raw bytes, so the file travels as base64 text, which takes 4 characters for
  // each 3 bytes: a 3 MiB file becomes 4 MiB of text.
  std::string dataBase64;
  std::string savedPath;
  // Written only when true; a missing key means the export was not cancelled.
  bool cancelled = false;

  static constexpr auto jsonFields() {
    using R = CertificateExportResult;
    return fieldList(
        jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message),
        jsonField("fileName", &R::fileName, Omit::Empty), jsonField("mimeType", &R::mimeType, Omit::Empty),
        jsonField("dataBase64", &R::dataBase64, Omit::Empty), jsonField("savedPath", &R::savedPath, Omit::Empty),
        jsonField("cancelled", &R::cancelled, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(CertificateExportResult)
using DiagnosticsBundle = CertificateExportResult;

struct DNSUpstreamTestItem {
  std::string group;
  // Written even when 0, while the line of the whole result below is left out at 0.
  int64_t line = 0;
  std::string endpoint;
  std::string protocol;
  // Each item has its own ok and errorCode, apart from those of the whole result, so one should
  // not be read for the other.
  bool ok = false;
  int64_t elapsedMilliseconds = 0;
  std::string rcode;
  std::string errorCode;
  std::string message;

  static constexpr auto jsonFields() {
    using R = DNSUpstreamTestItem;
    return fieldList(jsonField("group", &R::group), jsonField("line", &R::line), jsonField("endpoint", &R::endpoint),
                     jsonField("protocol", &R::protocol), jsonField("ok", &R::ok),
                     jsonField("elapsedMilliseconds", &R::elapsedMilliseconds),
                     jsonField("rcode", &R::rcode, Omit::Empty), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(DNSUpstreamTestItem)

struct DNSUpstreamTestResult {
  bool ok = false;
  std::string requestId;
  // Unset differs from an empty list: without a list there are no items to look at, whatever ok
  // says.
  std::optional<std::vector<DNSUpstreamTestItem>> results;
  std::string errorCode;
  std::string message;
  std::string field;
  int64_t line = 0;

  static constexpr auto jsonFields() {
    using R = DNSUpstreamTestResult;
    // The first three keys are written each time; the error fields, field and line appear only
    // when they hold something.
    return fieldList(jsonField("ok", &R::ok), jsonField("requestId", &R::requestId), jsonField("results", &R::results),
                     jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message, Omit::Empty),
                     jsonField("field", &R::field, Omit::Empty), jsonField("line", &R::line, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(DNSUpstreamTestResult)

struct ConnectionDisconnectResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  // Filled from the daemon's answer on success. On failure it keeps its defaults and is still
  // written, so check ok first.
  ForwardConnection session;

  static constexpr auto jsonFields() {
    using R = ConnectionDisconnectResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("session", &R::session));
  }
};
NBR_JSON_RECORD_DECLARE(ConnectionDisconnectResult)

struct ConnectionDisconnectAllResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  // Taken from the daemon's answer as it is, not counted from sessions, so the two need not be
  // treated as equal.
  int64_t accepted = 0;
  // Passed on unset when the daemon sent no list.
  std::optional<std::vector<ForwardConnection>> sessions;
  int64_t untrackedActive = 0;

  static constexpr auto jsonFields() {
    using R = ConnectionDisconnectAllResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("accepted", &R::accepted),
                     jsonField("sessions", &R::sessions), jsonField("untrackedActive", &R::untrackedActive));
  }
};
NBR_JSON_RECORD_DECLARE(ConnectionDisconnectAllResult)

struct SupportPage {
  uint64_t id = 0;
  std::string url;

  static constexpr auto jsonFields() {
    using R = SupportPage;
    // Neither key has an Omit, so an id of 0 and an empty url are written too.
    return fieldList(jsonField("id", &R::id), jsonField("url", &R::url));
  }
};
NBR_JSON_RECORD_DECLARE(SupportPage)

}  // namespace nbr::backendclient
