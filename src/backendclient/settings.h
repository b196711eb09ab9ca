/*
 * Maps the daemon's JSON settings and benchmark replies onto plain structs that hold data and no
 * behaviour. Each struct gives its members neutral starting values, and its jsonFields() pairs a
 * JSON key with a member pointer for the codec that the macro after the struct declares. The
 * sections nest by value into Settings, which ConfigDocument stores beside a schema version and a
 * revision; ConfigResult and CDNBenchmarkResult then wrap that document with an outcome. Because
 * of this nesting, a record has to be defined above the records that hold it, so the order of the
 * structs matters.
 */
#pragma once

// The daemon's settings document, the configuration result and the CDN benchmark records. The
// client carries these without interpreting them; unknown keys are dropped on the next write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace nbr::backendclient {

using common::fieldList;
using common::jsonField;
using common::Omit;

// The zeros, false flags and empty strings here and in the sections below are only C++ starting
// values. They keep a fresh record from holding indeterminate data and should not be read as the
// daemon's own defaults.
struct NetworkSettings {
  std::string listenIP;
  bool useProxyEnvironment = false;

  // The return type is deduced, so the body has to stay in the header where code that uses the
  // list can see it. Member pointers to R work here because a class counts as complete inside its
  // own member function bodies.
  static constexpr auto jsonFields() {
    using R = NetworkSettings;
    // The compiler checks the member pointer but not the key, which is a plain string literal. A
    // misspelt key still builds and simply names a different JSON property, so compare both halves
    // when adding or renaming a field.
    return fieldList(jsonField("listenIP", &R::listenIP), jsonField("useProxyEnvironment", &R::useProxyEnvironment));
  }
};
// Sits at namespace scope after the closed struct and takes no semicolon. It needs a matching
// NBR_JSON_RECORD_DEFINE in one source file, in the way status_records.cpp pairs its own records.
NBR_JSON_RECORD_DECLARE(NetworkSettings)

struct EngineSettings {
  // The ports are held as 64-bit integers rather than a 16-bit port type, so the range 0 to 65535
  // is not enforced by this field. Code that opens a socket from it must narrow the value itself.
  int64_t httpPort = 0;
  int64_t httpsPort = 0;
  int64_t startupTimeoutSeconds = 0;
  // Two separate switches: one is tied to the daemon's launch, the other to the app's. Either can
  // be set without the other.
  bool startOnDaemonLaunch = false;
  bool startServiceOnAppLaunch = false;

  static constexpr auto jsonFields() {
    using R = EngineSettings;
    return fieldList(jsonField("httpPort", &R::httpPort), jsonField("httpsPort", &R::httpsPort),
                     jsonField("startupTimeoutSeconds", &R::startupTimeoutSeconds),
                     jsonField("startOnDaemonLaunch", &R::startOnDaemonLaunch),
                     jsonField("startServiceOnAppLaunch", &R::startServiceOnAppLaunch));
  }
};
NBR_JSON_RECORD_DECLARE(EngineSettings)

struct RulesSettings {
  // Optional around the vector keeps two states apart: no list at all, and a list that is present
  // but empty. Test has_value() before iterating, and do not replace one state with the other when
  // copying.
  std::optional<std::vector<std::string>> enabled;
  std::optional<std::vector<std::string>> quicEnabled;
  bool autoUpdate = false;

  static constexpr auto jsonFields() {
    using R = RulesSettings;
    // Neither list carries Omit::Empty, so both keys are written even when no list is held; an
    // unset list then appears as null instead of vanishing from the object.
    return fieldList(jsonField("enabled", &R::enabled), jsonField("quicEnabled", &R::quicEnabled),
                     jsonField("autoUpdate", &R::autoUpdate));
  }
};
NBR_JSON_RECORD_DECLARE(RulesSettings)

struct HostsSettings {
  // Shares its key with ProxySettings::autoModify. The two do not clash because each is written
  // inside its own section object, "hosts" or "proxy".
  bool autoModify = false;
  bool autoBackup = false;
  // The name gives no unit for this number, unlike the Seconds, Days and Minutes fields elsewhere,
  // so check how the daemon reads it before showing it with one.
  int64_t backupRetention = 0;

  static constexpr auto jsonFields() {
    using R = HostsSettings;
    return fieldList(jsonField("autoModify", &R::autoModify), jsonField("autoBackup", &R::autoBackup),
                     jsonField("backupRetention", &R::backupRetention));
  }
};
NBR_JSON_RECORD_DECLARE(HostsSettings)

struct ProxySettings {
  bool autoModify = false;
  // Kept as text instead of an enum, so a mode this client has no name for still survives being
  // read and written back.
  std::string mode;

  static constexpr auto jsonFields() {
    using R = ProxySettings;
    return fieldList(jsonField("autoModify", &R::autoModify), jsonField("mode", &R::mode));
  }
};
NBR_JSON_RECORD_DECLARE(ProxySettings)

struct CertificateSettings {
  // A whole number of days, with the unit in the key. Changing the unit means changing the key
  // too, since both ends read the number by that name.
  int64_t validDays = 0;

  static constexpr auto jsonFields() {
    using R = CertificateSettings;
    return fieldList(jsonField("validDays", &R::validDays));
  }
};
NBR_JSON_RECORD_DECLARE(CertificateSettings)

struct TwitchSettings {
  bool enabled = false;

  static constexpr auto jsonFields() {
    using R = TwitchSettings;
    return fieldList(jsonField("enabled", &R::enabled));
  }
};
NBR_JSON_RECORD_DECLARE(TwitchSettings)

struct SupportSettings {
  bool enabled = false;
  // Text that travels next to the numeric lastOpenedAt. This record does not convert between the
  // two, so changing one leaves the other as it was.
  std::string timeUnit;
  int64_t lastOpenedAt = 0;

  static constexpr auto jsonFields() {
    using R = SupportSettings;
    return fieldList(jsonField("enabled", &R::enabled), jsonField("timeUnit", &R::timeUnit),
                     jsonField("lastOpenedAt", &R::lastOpenedAt));
  }
};
NBR_JSON_RECORD_DECLARE(SupportSettings)

struct LogsSettings {
  bool filterDNSQueries = false;

  static constexpr auto jsonFields() {
    using R = LogsSettings;
    return fieldList(jsonField("filterDNSQueries", &R::filterDNSQueries));
  }
};
NBR_JSON_RECORD_DECLARE(LogsSettings)

struct DNSPolicySettings {
  bool dnssec = false;
  bool disableIPv6 = false;
  bool ednsClientSubnet = false;
  // Works as a pair with ednsCustomIP: the flag and the address are stored separately, so
  // switching the flag off need not erase the address the user typed.
  bool ednsUseCustomIP = false;
  std::string ednsCustomIP;

  static constexpr auto jsonFields() {
    using R = DNSPolicySettings;
    return fieldList(jsonField("dnssec", &R::dnssec), jsonField("disableIPv6", &R::disableIPv6),
                     jsonField("ednsClientSubnet", &R::ednsClientSubnet),
                     jsonField("ednsUseCustomIP", &R::ednsUseCustomIP), jsonField("ednsCustomIP", &R::ednsCustomIP));
  }
};
NBR_JSON_RECORD_DECLARE(DNSPolicySettings)

struct DNSCacheSettings {
  // Unsigned 32-bit, so the largest size this can hold is 4294967295 bytes, one byte short of 4
  // GiB. DNSCacheStatus::totalBytes has the same width, so a size that fits here also fits there.
  uint32_t sizeBytes = 0;
  // The lower and upper TTL bounds are independent fields and nothing here keeps ttlMin at or
  // below ttlMax. Code that edits one should compare it with the other.
  uint32_t ttlMin = 0;
  uint32_t ttlMax = 0;
  bool optimistic = false;

  static constexpr auto jsonFields() {
    using R = DNSCacheSettings;
    return fieldList(jsonField("sizeBytes", &R::sizeBytes), jsonField("ttlMin", &R::ttlMin),
                     jsonField("ttlMax", &R::ttlMax), jsonField("optimistic", &R::optimistic));
  }
};
NBR_JSON_RECORD_DECLARE(DNSCacheSettings)

// Encrypted or custom upstream resolution; also the body of the DNS test, without enabled.
struct DNSUpstreamSettings {
  // Always written, false included, because its entry has no omission rule. A DNS test body
  // therefore has to be built without this key by the code that sends it, not by leaving the flag
  // false.
  bool enabled = false;
  // The three server lists share one type but have separate roles and keys. Each can be unset on
  // its own, so a missing fallback or bootstrap list says nothing about the main one.
  std::optional<std::vector<std::string>> servers;
  std::optional<std::vector<std::string>> fallbackServers;
  std::optional<std::vector<std::string>> bootstrapServers;
  std::string mode;
  int64_t timeoutSeconds = 0;
  // Policy and cache are optional and marked Omit::Empty, so an unset one leaves no key behind.
  // Once set, the nested record is written with its own full list of keys, false flags and zeros
  // included.
  std::optional<DNSPolicySettings> policy;
  std::optional<DNSCacheSettings> cache;

  static constexpr auto jsonFields() {
    using R = DNSUpstreamSettings;
    return fieldList(jsonField("enabled", &R::enabled), jsonField("servers", &R::servers),
                     jsonField("fallbackServers", &R::fallbackServers),
                     jsonField("bootstrapServers", &R::bootstrapServers), jsonField("mode", &R::mode),
                     jsonField("timeoutSeconds", &R::timeoutSeconds), jsonField("policy", &R::policy, Omit::Empty),
                     jsonField("cache", &R::cache, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(DNSUpstreamSettings)

struct DNSSettings {
  // Easy to confuse with upstreams below: this is the nested encrypted or custom upstream record,
  // while upstreams is a plain list of strings. They use different keys and must not be merged.
  std::optional<DNSUpstreamSettings> upstream;
  // The switch for this whole section. The nested upstream record has an enabled flag of its own,
  // so the two can differ.
  bool enabled = false;
  std::string windowsDriver;
  bool cdnRedirect = false;
  bool queryLog = false;
  bool customHosts = false;
  // Signed 64-bit, unlike the unsigned 32-bit ttlMin and ttlMax of the cache record. Check the
  // range before copying a value from here to there.
  int64_t ttl = 0;
  std::optional<std::vector<std::string>> upstreams;
  std::string netfilterMode;
  int64_t winDivertPriority = 0;

  static constexpr auto jsonFields() {
    using R = DNSSettings;
    // The nested upstream is dropped when unset, whereas the upstreams list has no omission rule
    // and keeps its key. A reader must cope with an absent key for the first and a null for the
    // second.
    return fieldList(jsonField("upstream", &R::upstream, Omit::Empty), jsonField("enabled", &R::enabled),
                     jsonField("windowsDriver", &R::windowsDriver), jsonField("cdnRedirect", &R::cdnRedirect),
                     jsonField("queryLog", &R::queryLog), jsonField("customHosts", &R::customHosts),
                     jsonField("ttl", &R::ttl), jsonField("upstreams", &R::upstreams),
                     jsonField("netfilterMode", &R::netfilterMode),
                     jsonField("winDivertPriority", &R::winDivertPriority));
  }
};
NBR_JSON_RECORD_DECLARE(DNSSettings)

struct CDNMeasurement {
  // One measured address. The same record serves the saved provider settings, the saved groups and
  // the fresh benchmark results, so a key changed here changes in all three places.
  std::string ipv4;
  int64_t latencyMillis = 0;
  // A double, so a fraction such as 12.5 is kept. The threshold minThroughputMbps is a whole
  // number, so comparing the two converts the threshold to double: 12.5 passes a minimum of 12 and
  // fails one of 13.
  double throughputMbps = 0;

  static constexpr auto jsonFields() {
    using R = CDNMeasurement;
    return fieldList(jsonField("ipv4", &R::ipv4), jsonField("latencyMillis", &R::latencyMillis),
                     jsonField("throughputMbps", &R::throughputMbps));
  }
};
NBR_JSON_RECORD_DECLARE(CDNMeasurement)

struct CDNProviderBenchmarkSettings {
  std::string mode;
  // Start and end form one percentage range but are stored as two unrelated integers. The record
  // neither orders nor bounds them, so change them together.
  int64_t randomPercentStart = 0;
  int64_t randomPercentEnd = 0;
  bool randomizeIPv4 = false;
  // This list and the two URLs below have the same names and types as the fields of
  // CDNBenchmarkDefault, so a provider's defaults can be copied over member by member.
  std::optional<std::vector<std::string>> ipList;
  std::string downloadURL;
  std::string quicDownloadURL;
  int64_t candidateLimit = 0;
  int64_t benchmarkBatchSize = 0;
  // CDNAutomationSettings has a speedConcurrency as well. The two are separate values in separate
  // objects, and setting one does not affect the other.
  int64_t speedConcurrency = 0;
  int64_t minThroughputMbps = 0;
  int64_t resultLimit = 0;

  static constexpr auto jsonFields() {
    using R = CDNProviderBenchmarkSettings;
    return fieldList(jsonField("mode", &R::mode), jsonField("randomPercentStart", &R::randomPercentStart),
                     jsonField("randomPercentEnd", &R::randomPercentEnd), jsonField("randomizeIPv4", &R::randomizeIPv4),
                     jsonField("ipList", &R::ipList), jsonField("downloadURL", &R::downloadURL),
                     jsonField("quicDownloadURL", &R::quicDownloadURL), jsonField("candidateLimit", &R::candidateLimit),
                     jsonField("benchmarkBatchSize", &R::benchmarkBatchSize),
                     jsonField("speedConcurrency", &R::speedConcurrency),
                     jsonField("minThroughputMbps", &R::minThroughputMbps), jsonField("resultLimit", &R::resultLimit));
  }
};
NBR_JSON_RECORD_DECLARE(CDNProviderBenchmarkSettings)

// Scheduled health checks and re-benchmarks of one provider.
struct CDNAutomationSettings {
  bool enabled = false;
  // Units differ from field to field in this record, so go by the suffix: 120 here lasts as long
  // as 2 in fullIntervalHours. Convert to a common unit before comparing intervals.
  int64_t healthIntervalMinutes = 0;
  int64_t fullIntervalHours = 0;
  bool windowEnabled = false;
  // The window bounds are text and are written even when windowEnabled is false, so they keep
  // their values while the window is off.
  std::string windowStart;
  std::string windowEnd;
  int64_t certificateMinDays = 0;
  int64_t connectTimeoutSeconds = 0;
  int64_t maxLatencyMillis = 0;
  int64_t minHealthyIPs = 0;
  int64_t failureThreshold = 0;
  int64_t rateLimitMbps = 0;
  int64_t sampleDurationSeconds = 0;
  int64_t latencyConcurrency = 0;
  int64_t speedConcurrency = 0;
  int64_t minImprovementPercent = 0;
  int64_t retryIntervalMinutes = 0;
  // From here down the fields record what has happened, not what the user chose. They share one
  // object with the options above, so copying or replacing the whole record also carries the
  // times, the failure count and the pending flag along; to change only options, start from a
  // current copy.
  int64_t lastHealthCheckAt = 0;
  int64_t lastFailureAt = 0;
  std::string lastFailure;
  // A count meant to be read next to failureThreshold. Both are plain integers here, and nothing
  // in the record resets or compares them.
  int64_t consecutiveFailures = 0;
  bool pendingFullBenchmark = false;

  static constexpr auto jsonFields() {
    using R = CDNAutomationSettings;
    return fieldList(
        jsonField("enabled", &R::enabled), jsonField("healthIntervalMinutes", &R::healthIntervalMinutes),
        jsonField("fullIntervalHours", &R::fullIntervalHours), jsonField("windowEnabled", &R::windowEnabled),
        jsonField("windowStart", &R::windowStart), jsonField("windowEnd", &R::windowEnd),
        jsonField("certificateMinDays", &R::certificateMinDays),
        jsonField("connectTimeoutSeconds", &R::connectTimeoutSeconds),
        jsonField("maxLatencyMillis", &R::maxLatencyMillis), jsonField("minHealthyIPs", &R::minHealthyIPs),
        jsonField("failureThreshold", &R::failureThreshold), jsonField("rateLimitMbps", &R::rateLimitMbps),
        jsonField("sampleDurationSeconds", &R::sampleDurationSeconds),
        jsonField("latencyConcurrency", &R::latencyConcurrency), jsonField("speedConcurrency", &R::speedConcurrency),
        jsonField("minImprovementPercent", &R::minImprovementPercent),
        jsonField("retryIntervalMinutes", &R::retryIntervalMinutes),
        jsonField("lastHealthCheckAt", &R::lastHealthCheckAt), jsonField("lastFailureAt", &R::lastFailureAt),
        jsonField("lastFailure", &R::lastFailure), jsonField("consecutiveFailures", &R::consecutiveFailures),
        jsonField("pendingFullBenchmark", &R::pendingFullBenchmark));
  }
};
NBR_JSON_RECORD_DECLARE(CDNAutomationSettings)

struct CDNProviderSettings {
  bool enabled = false;
  bool forceQUIC = false;
  bool startupBenchmarkEnabled = false;
  bool startupBenchmarkCache = false;
  // An integer, while CDNBenchmark reports startedAt and finishedAt as text, so a finish time
  // cannot be assigned here without conversion. CDNSettings has a field of the same name one level
  // up, separate from this one.
  int64_t lastBenchmarkAt = 0;
  // The addresses and the measurements are parallel views of a result, but each is optional on its
  // own. Do not index one by the other's positions without checking that both are set and of equal
  // length.
  std::optional<std::vector<std::string>> optimalIPv4;
  std::optional<std::vector<CDNMeasurement>> measurements;
  // Held by value, so every provider writes a benchmark and an automation object even if nobody
  // has configured them.
  CDNProviderBenchmarkSettings benchmark;
  CDNAutomationSettings automation;

  static constexpr auto jsonFields() {
    using R = CDNProviderSettings;
    return fieldList(jsonField("enabled", &R::enabled), jsonField("forceQUIC", &R::forceQUIC),
                     jsonField("startupBenchmarkEnabled", &R::startupBenchmarkEnabled),
                     jsonField("startupBenchmarkCache", &R::startupBenchmarkCache),
                     jsonField("lastBenchmarkAt", &R::lastBenchmarkAt), jsonField("optimalIPv4", &R::optimalIPv4),
                     jsonField("measurements", &R::measurements), jsonField("benchmark", &R::benchmark),
                     jsonField("automation", &R::automation));
  }
};
NBR_JSON_RECORD_DECLARE(CDNProviderSettings)

struct CDNOptimalGroupSettings {
  // Repeats the two result fields of CDNProviderSettings with the same keys and types, but without
  // any switches or options. Keep the two in step if the stored form of a result changes.
  std::optional<std::vector<std::string>> optimalIPv4;
  std::optional<std::vector<CDNMeasurement>> measurements;

  static constexpr auto jsonFields() {
    using R = CDNOptimalGroupSettings;
    return fieldList(jsonField("optimalIPv4", &R::optimalIPv4), jsonField("measurements", &R::measurements));
  }
};
NBR_JSON_RECORD_DECLARE(CDNOptimalGroupSettings)

struct CDNFastlyGroups {
  // All four groups are held by value, so their keys are present in the JSON even before a group
  // has addresses; its lists are then null inside an otherwise normal object.
  CDNOptimalGroupSettings a;
  CDNOptimalGroupSettings b;
  CDNOptimalGroupSettings c;
  CDNOptimalGroupSettings d;

  static constexpr auto jsonFields() {
    using R = CDNFastlyGroups;
    return fieldList(jsonField("a", &R::a), jsonField("b", &R::b), jsonField("c", &R::c), jsonField("d", &R::d));
  }
};
NBR_JSON_RECORD_DECLARE(CDNFastlyGroups)

struct CDNSettings {
  // Lies outside the provider records. Each provider's automation object has its own
  // rateLimitMbps, so a search for the name finds two levels of setting.
  int64_t rateLimitMbps = 0;
  std::string upstreamDomain;
  int64_t lastBenchmarkAt = 0;
  CDNProviderSettings akamai;
  CDNProviderSettings cloudfront;
  CDNProviderSettings cloudflare;
  // Fastly has a normal provider record like the other three and, in addition, the per-group
  // results in fastlyGroups. Code that clears or replaces its results has to consider both places.
  CDNProviderSettings fastly;
  CDNFastlyGroups fastlyGroups;

  static constexpr auto jsonFields() {
    using R = CDNSettings;
    return fieldList(jsonField("rateLimitMbps", &R::rateLimitMbps), jsonField("upstreamDomain", &R::upstreamDomain),
                     jsonField("lastBenchmarkAt", &R::lastBenchmarkAt), jsonField("akamai", &R::akamai),
                     jsonField("cloudfront", &R::cloudfront), jsonField("cloudflare", &R::cloudflare),
                     jsonField("fastly", &R::fastly), jsonField("fastlyGroups", &R::fastlyGroups));
  }
};
NBR_JSON_RECORD_DECLARE(CDNSettings)

struct ECHSettings {
  bool enabled = false;
  // These three lists keep unset apart from empty, as in RulesSettings.
  std::optional<std::vector<std::string>> allowedDomains;
  std::optional<std::vector<std::string>> configSources;
  std::optional<std::vector<std::string>> targetSources;
  std::string dnsServer;
  // Two flags that can be combined freely in this record, including ipv6Only true with enableIPv6
  // false. No rule for that case is applied here.
  bool enableIPv6 = false;
  bool ipv6Only = false;
  bool enableH2WebSocket = false;
  bool enableQUIC = false;
  bool enableQUICFingerprint = false;
  bool forceCloudflareOptimalIP = false;
  std::string tlsFingerprint;
  int64_t outboundPort = 0;
  // The durations that follow are whole seconds, except retryBackoffMillis. A backoff of 500 there
  // is half a second, so do not pass it to a helper that expects seconds.
  int64_t dnsQueryTimeoutSeconds = 0;
  int64_t configCacheSeconds = 0;
  int64_t configRefreshSeconds = 0;
  int64_t targetRefreshSeconds = 0;
  int64_t targetDnsTTLSeconds = 0;
  int64_t connectTimeoutSeconds = 0;
  int64_t tcpKeepAliveSeconds = 0;
  int64_t tlsHandshakeTimeoutSeconds = 0;
  int64_t responseHeaderTimeoutSeconds = 0;
  int64_t expectContinueTimeoutSeconds = 0;
  int64_t h2ReadIdleTimeoutSeconds = 0;
  int64_t h2PingTimeoutSeconds = 0;
  int64_t webSocketHandshakeTimeoutSeconds = 0;
  int64_t inboundReadHeaderTimeoutSeconds = 0;
  int64_t inboundIdleTimeoutSeconds = 0;
  int64_t outboundIdleTimeoutSeconds = 0;
  int64_t shutdownTimeoutSeconds = 0;
  // The base and the maximum cooldown use the same unit, so they can be compared directly; the
  // record itself does not cap one by the other.
  int64_t failureCooldownSeconds = 0;
  int64_t failureCooldownMaxSeconds = 0;
  int64_t retryBackoffMillis = 0;
  int64_t maxConnectAttempts = 0;
  int64_t sessionCacheEntries = 0;
  int64_t maxIdleConnections = 0;
  int64_t maxIdleConnectionsPerHost = 0;
  int64_t maxConnectionsPerHost = 0;
  // A byte count, unlike the entry and connection counts above it; 1048576 stands for 1 MiB.
  int64_t maxReplayBodyBytes = 0;

  static constexpr auto jsonFields() {
    using R = ECHSettings;
    return fieldList(jsonField("enabled", &R::enabled), jsonField("allowedDomains", &R::allowedDomains),
                     jsonField("configSources", &R::configSources), jsonField("targetSources", &R::targetSources),
                     jsonField("dnsServer", &R::dnsServer), jsonField("enableIPv6", &R::enableIPv6),
                     jsonField("ipv6Only", &R::ipv6Only), jsonField("enableH2WebSocket", &R::enableH2WebSocket),
                     jsonField("enableQUIC", &R::enableQUIC),
                     jsonField("enableQUICFingerprint", &R::enableQUICFingerprint),
                     jsonField("forceCloudflareOptimalIP", &R::forceCloudflareOptimalIP),
                     jsonField("tlsFingerprint", &R::tlsFingerprint), jsonField("outboundPort", &R::outboundPort),
                     jsonField("dnsQueryTimeoutSeconds", &R::dnsQueryTimeoutSeconds),
                     jsonField("configCacheSeconds", &R::configCacheSeconds),
                     jsonField("configRefreshSeconds", &R::configRefreshSeconds),
                     jsonField("targetRefreshSeconds", &R::targetRefreshSeconds),
                     jsonField("targetDnsTTLSeconds", &R::targetDnsTTLSeconds),
                     jsonField("connectTimeoutSeconds", &R::connectTimeoutSeconds),
                     jsonField("tcpKeepAliveSeconds", &R::tcpKeepAliveSeconds),
                     jsonField("tlsHandshakeTimeoutSeconds", &R::tlsHandshakeTimeoutSeconds),
                     jsonField("responseHeaderTimeoutSeconds", &R::responseHeaderTimeoutSeconds),
                     jsonField("expectContinueTimeoutSeconds", &R::expectContinueTimeoutSeconds),
                     jsonField("h2ReadIdleTimeoutSeconds", &R::h2ReadIdleTimeoutSeconds),
                     jsonField("h2PingTimeoutSeconds", &R::h2PingTimeoutSeconds),
                     jsonField("webSocketHandshakeTimeoutSeconds", &R::webSocketHandshakeTimeoutSeconds),
                     jsonField("inboundReadHeaderTimeoutSeconds", &R::inboundReadHeaderTimeoutSeconds),
                     jsonField("inboundIdleTimeoutSeconds", &R::inboundIdleTimeoutSeconds),
                     jsonField("outboundIdleTimeoutSeconds", &R::outboundIdleTimeoutSeconds),
                     jsonField("shutdownTimeoutSeconds", &R::shutdownTimeoutSeconds),
                     jsonField("failureCooldownSeconds", &R::failureCooldownSeconds),
                     jsonField("failureCooldownMaxSeconds", &R::failureCooldownMaxSeconds),
                     jsonField("retryBackoffMillis", &R::retryBackoffMillis),
                     jsonField("maxConnectAttempts", &R::maxConnectAttempts),
                     jsonField("sessionCacheEntries", &R::sessionCacheEntries),
                     jsonField("maxIdleConnections", &R::maxIdleConnections),
                     jsonField("maxIdleConnectionsPerHost", &R::maxIdleConnectionsPerHost),
                     jsonField("maxConnectionsPerHost", &R::maxConnectionsPerHost),
                     jsonField("maxReplayBodyBytes", &R::maxReplayBodyBytes));
  }
};
NBR_JSON_RECORD_DECLARE(ECHSettings)

// The daemon's whole settings document body.
struct Settings {
  // Sections are plain values, so copying Settings copies every list and string in it. Changing
  // the copy leaves the source untouched, which suits edit-then-save code but makes needless
  // copies costly.
  NetworkSettings network;
  EngineSettings engine;
  RulesSettings rules;
  HostsSettings hosts;
  DNSSettings dns;
  ProxySettings proxy;
  CertificateSettings certificates;
  CDNSettings cdn;
  ECHSettings ech;
  TwitchSettings twitch;
  SupportSettings support;
  LogsSettings logs;

  static constexpr auto jsonFields() {
    using R = Settings;
    return fieldList(jsonField("network", &R::network), jsonField("engine", &R::engine), jsonField("rules", &R::rules),
                     jsonField("hosts", &R::hosts), jsonField("dns", &R::dns), jsonField("proxy", &R::proxy),
                     jsonField("certificates", &R::certificates), jsonField("cdn", &R::cdn), jsonField("ech", &R::ech),
                     jsonField("twitch", &R::twitch), jsonField("support", &R::support), jsonField("logs", &R::logs));
  }
};
NBR_JSON_RECORD_DECLARE(Settings)

struct ConfigDocument {
  int64_t schemaVersion = 0;
  // Unsigned 64-bit like the revisions in TrialStatus and ConnectionView, so they compare without
  // conversion. It is always written here, while those records omit a revision of 0.
  uint64_t revision = 0;
  Settings settings;

  static constexpr auto jsonFields() {
    using R = ConfigDocument;
    return fieldList(jsonField("schemaVersion", &R::schemaVersion), jsonField("revision", &R::revision),
                     jsonField("settings", &R::settings));
  }
};
NBR_JSON_RECORD_DECLARE(ConfigDocument)

struct ConfigResult {
  bool ok = false;
  // Separate from ok, so a caller can tell a conflict from other failures without parsing
  // errorCode or message.
  bool conflict = false;
  std::string errorCode;
  std::string message;
  // Present whatever the outcome, because it is a value and not an optional. If nothing filled it,
  // it reads as schema version 0 and revision 0 with blank settings, so check ok before adopting
  // it.
  ConfigDocument config;

  static constexpr auto jsonFields() {
    using R = ConfigResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("conflict", &R::conflict),
                     jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message),
                     jsonField("config", &R::config));
  }
};
NBR_JSON_RECORD_DECLARE(ConfigResult)

// One benchmarked group.
struct CDNBenchmark {
  // Requested and selected provider are separate because they can differ; use the selected one
  // when attributing the addresses below.
  std::string requestedProvider;
  std::string selectedProvider;
  std::string group;
  std::optional<std::vector<std::string>> optimalIPv4;
  std::optional<std::vector<CDNMeasurement>> measurements;
  // The counters are independent totals stored as received. Nothing here derives one from another,
  // so do not assume that they add up.
  int64_t tested = 0;
  int64_t reachable = 0;
  int64_t percentilePoolSize = 0;
  int64_t selectedCandidates = 0;
  int64_t batchCount = 0;
  int64_t certificateSucceeded = 0;
  int64_t throughputSucceeded = 0;
  int64_t succeeded = 0;
  std::string startedAt;
  std::string finishedAt;

  static constexpr auto jsonFields() {
    using R = CDNBenchmark;
    return fieldList(jsonField("requestedProvider", &R::requestedProvider),
                     jsonField("selectedProvider", &R::selectedProvider), jsonField("group", &R::group, Omit::Empty),
                     jsonField("optimalIPv4", &R::optimalIPv4), jsonField("measurements", &R::measurements),
                     jsonField("tested", &R::tested), jsonField("reachable", &R::reachable),
                     jsonField("percentilePoolSize", &R::percentilePoolSize),
                     jsonField("selectedCandidates", &R::selectedCandidates), jsonField("batchCount", &R::batchCount),
                     jsonField("certificateSucceeded", &R::certificateSucceeded),
                     jsonField("throughputSucceeded", &R::throughputSucceeded), jsonField("succeeded", &R::succeeded),
                     jsonField("startedAt", &R::startedAt), jsonField("finishedAt", &R::finishedAt));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmark)

struct CDNBenchmarkFailure {
  std::string provider;
  // Left out of the JSON when empty, as in CDNBenchmark, so a failure without a group has no group
  // key at all.
  std::string group;
  std::string message;

  static constexpr auto jsonFields() {
    using R = CDNBenchmarkFailure;
    return fieldList(jsonField("provider", &R::provider), jsonField("group", &R::group, Omit::Empty),
                     jsonField("message", &R::message));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmarkFailure)

struct CDNBenchmarkResult {
  bool ok = false;
  bool conflict = false;
  std::string errorCode;
  std::string message;
  ConfigDocument config;
  // Results and failures are separate lists, so one reply can carry both when some groups worked
  // and others did not. Look at failures even when results has entries.
  std::optional<std::vector<CDNBenchmark>> results;
  std::optional<std::vector<CDNBenchmarkFailure>> failures;

  static constexpr auto jsonFields() {
    using R = CDNBenchmarkResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("conflict", &R::conflict),
                     jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message),
                     jsonField("config", &R::config), jsonField("results", &R::results),
                     jsonField("failures", &R::failures, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmarkResult)

struct CDNBenchmarkProgress {
  // A default record describes an idle state: it writes active as false, phase as an empty string
  // and the counters as 0, and leaves out provider, group, startedAt and updatedAt.
  bool active = false;
  std::string provider;
  std::string group;
  std::string phase;
  int64_t tested = 0;
  int64_t reachable = 0;
  int64_t percentilePoolSize = 0;
  int64_t selectedCandidates = 0;
  // Position, number of batches and batch size are three separate values; the record does not say
  // whether counting starts at 0 or 1.
  int64_t batchIndex = 0;
  int64_t batchCount = 0;
  int64_t batchSize = 0;
  int64_t certificateSucceeded = 0;
  int64_t throughputSucceeded = 0;
  std::string startedAt;
  std::string updatedAt;

  static constexpr auto jsonFields() {
    using R = CDNBenchmarkProgress;
    return fieldList(
        jsonField("active", &R::active), jsonField("provider", &R::provider, Omit::Empty),
        jsonField("group", &R::group, Omit::Empty), jsonField("phase", &R::phase), jsonField("tested", &R::tested),
        jsonField("reachable", &R::reachable), jsonField("percentilePoolSize", &R::percentilePoolSize),
        jsonField("selectedCandidates", &R::selectedCandidates), jsonField("batchIndex", &R::batchIndex),
        jsonField("batchCount", &R::batchCount), jsonField("batchSize", &R::batchSize),
        jsonField("certificateSucceeded", &R::certificateSucceeded),
        jsonField("throughputSucceeded", &R::throughputSucceeded), jsonField("startedAt", &R::startedAt, Omit::Empty),
        jsonField("updatedAt", &R::updatedAt, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmarkProgress)

struct CDNBenchmarkProgressResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  // Has neither the conflict flag nor the configuration that CDNBenchmarkResult carries, so
  // polling progress cannot refresh the caller's revision.
  CDNBenchmarkProgress progress;

  static constexpr auto jsonFields() {
    using R = CDNBenchmarkProgressResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("progress", &R::progress));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmarkProgressResult)

// Per-provider defaults offered with the rule catalog.
struct CDNBenchmarkDefault {
  // Unset means that no default list was offered, which is different from offering an empty one.
  std::optional<std::vector<std::string>> ipList;
  std::string downloadURL;
  std::string quicDownloadURL;

  static constexpr auto jsonFields() {
    using R = CDNBenchmarkDefault;
    return fieldList(jsonField("ipList", &R::ipList), jsonField("downloadURL", &R::downloadURL),
                     jsonField("quicDownloadURL", &R::quicDownloadURL));
  }
};
NBR_JSON_RECORD_DECLARE(CDNBenchmarkDefault)

}  // namespace nbr::backendclient
