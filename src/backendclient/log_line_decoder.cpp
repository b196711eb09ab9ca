#include "backendclient/log_line_decoder.h"

#include <array>
#include <optional>

#include "common/json_sax_scan.h"

namespace nbr::backendclient {
namespace {

using common::Json;

// The record's fields, top level first, then the entry's.
enum Slot {
  kType,
  kEntry,
  kCursor,
  kEarliestCursor,
  kTime,
  kEntryCursor,
  kEntryTime,
  kEntryLevel,
  kEntryComponent,
  kEntryEvent,
  kEntryMessage,
  kEntryFields,
  kEntryOperationId,
  kSlotCount,
  kUnknown = kSlotCount
};

Slot topSlot(std::string_view key) {
  if (key == "type") return kType;
  if (key == "entry") return kEntry;
  if (key == "cursor") return kCursor;
  if (key == "earliestCursor") return kEarliestCursor;
  if (key == "time") return kTime;
  return kUnknown;
}

Slot entrySlot(std::string_view key) {
  if (key == "cursor") return kEntryCursor;
  if (key == "time") return kEntryTime;
  if (key == "level") return kEntryLevel;
  if (key == "component") return kEntryComponent;
  if (key == "event") return kEntryEvent;
  if (key == "message") return kEntryMessage;
  if (key == "fields") return kEntryFields;
  if (key == "operationId") return kEntryOperationId;
  return kUnknown;
}

// As with a parsed document, the last occurrence of a key decides; so a field's error is kept
// per field and a later valid value clears it.
class LogLineSax : public common::JsonSaxTypes {
 public:
  explicit LogLineSax(LogStreamEvent& out) : out_(out) {}

  bool valid() const {
    if (!topSeen_) return true;  // a bare null leaves the record as it is
    for (bool b : bad_) {
      if (b) return false;
    }
    return true;
  }

  // Inside "fields" every event goes to the document parser as it is.
  bool null() {
    if (fields_) return fields_->null();
    return scalar([&](Slot s) { setNull(s); }, [] { return Json(); });
  }
  bool boolean(bool b) {
    if (fields_) return fields_->boolean(b);
    return scalar([&](Slot s) { bad_[s] = true; }, [&] { return Json(b); });
  }
  bool number_integer(number_integer_t n) {
    if (fields_) return fields_->number_integer(n);
    return scalar([&](Slot s) { n < 0 ? void(bad_[s] = true) : setNumber(s, static_cast<uint64_t>(n)); },
                  [&] { return Json(n); });
  }
  bool number_unsigned(number_unsigned_t n) {
    if (fields_) return fields_->number_unsigned(n);
    return scalar([&](Slot s) { setNumber(s, n); }, [&] { return Json(n); });
  }
  bool number_float(number_float_t f, const string_t& raw) {
    if (fields_) return fields_->number_float(f, raw);
    return scalar([&](Slot s) { bad_[s] = true; }, [&] { return Json(f); });
  }
  bool string(string_t& v) {
    if (fields_) return fields_->string(v);
    return scalar([&](Slot s) { setString(s, v); }, [&] { return Json(v); });
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (fields_) return fieldsEvent([&] { return fields_->start_object(n); }, +1);
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      topSeen_ = true;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && pending_ == kEntry) {
      startEntryValue();
      out_.entry.emplace();
      ++depth_;
      return true;
    }
    if (pending_ == kEntryFields) {
      openFields();
      return fieldsEvent([&] { return fields_->start_object(n); }, +1);
    }
    markContainer();
    ++skip_;
    return true;
  }

  bool key(string_t& k) {
    if (fields_) return fields_->key(k);
    if (skip_ > 0) return true;
    pending_ = depth_ == 1 ? topSlot(k) : entrySlot(k);
    return true;
  }

  bool end_object() {
    --nesting_;
    if (fields_) return fieldsEvent([&] { return fields_->end_object(); }, -1);
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }

  bool start_array(std::size_t n) {
    if (!enter()) return false;
    if (fields_) return fieldsEvent([&] { return fields_->start_array(n); }, +1);
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) return false;  // the line must be an object
    markContainer();
    ++skip_;
    return true;
  }

  bool end_array() {
    --nesting_;
    if (fields_) return fieldsEvent([&] { return fields_->end_array(); }, -1);
    --skip_;
    return true;
  }

 private:
  // The same depth limit as every other decoder of daemon JSON, counted over the whole line.
  bool enter() { return ++nesting_ <= common::kMaxJsonDepth; }

  // A scalar for the pending slot; `asJson` makes it a document where one is kept.
  template <typename Apply, typename AsJson>
  bool scalar(Apply&& apply, AsJson&& asJson) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return asJson().is_null();  // a line of another scalar is no record
    if (pending_ == kUnknown) return true;
    if (pending_ == kEntry) startEntryValue();
    bad_[pending_] = false;
    apply(pending_);
    return true;
  }

  // A new value of "entry" replaces the whole entry, errors of the old one included.
  void startEntryValue() {
    for (int s = kEntry; s < kSlotCount; ++s) bad_[s] = false;
  }

  void openFields() {
    fieldsDoc_ = Json();
    fields_.emplace(fieldsDoc_, false);
    fieldsDepth_ = 0;
  }

  // A container where the record wants a scalar; an unknown key's value is only skipped.
  void markContainer() {
    if (pending_ == kUnknown) return;
    if (pending_ == kEntry) startEntryValue();
    bad_[pending_] = true;
  }

  template <typename F>
  bool fieldsEvent(F&& event, int change) {
    if (!event()) return false;
    fieldsDepth_ += change;
    if (fieldsDepth_ == 0) {
      fields_.reset();
      entry().fields = std::move(fieldsDoc_);
      bad_[kEntryFields] = false;
    }
    return true;
  }

  LogEntry& entry() { return *out_.entry; }

  void setNull(Slot s) {
    switch (s) {
      case kType:
        out_.type.clear();
        break;
      case kEntry:
        out_.entry.reset();
        break;
      case kCursor:
        out_.cursor = 0;
        break;
      case kEarliestCursor:
        out_.earliestCursor = 0;
        break;
      case kTime:
        out_.time.clear();
        break;
      case kEntryCursor:
        entry().cursor = 0;
        break;
      case kEntryTime:
        entry().time.clear();
        break;
      case kEntryLevel:
        entry().level.clear();
        break;
      case kEntryComponent:
        entry().component.clear();
        break;
      case kEntryEvent:
        entry().event.clear();
        break;
      case kEntryMessage:
        entry().message.clear();
        break;
      case kEntryOperationId:
        entry().operationId.clear();
        break;
      case kEntryFields:
        entry().fields = Json();
        break;
      default:
        break;
    }
  }

  void setNumber(Slot s, uint64_t n) {
    switch (s) {
      case kCursor:
        out_.cursor = n;
        break;
      case kEarliestCursor:
        out_.earliestCursor = n;
        break;
      case kEntryCursor:
        entry().cursor = n;
        break;
      default:
        bad_[s] = true;
    }
  }

  void setString(Slot s, string_t& v) {
    switch (s) {
      case kType:
        out_.type = std::move(v);
        break;
      case kTime:
        out_.time = std::move(v);
        break;
      case kEntryTime:
        entry().time = std::move(v);
        break;
      case kEntryLevel:
        entry().level = std::move(v);
        break;
      case kEntryComponent:
        entry().component = std::move(v);
        break;
      case kEntryEvent:
        entry().event = std::move(v);
        break;
      case kEntryMessage:
        entry().message = std::move(v);
        break;
      case kEntryOperationId:
        entry().operationId = std::move(v);
        break;
      default:
        bad_[s] = true;
    }
  }

  LogStreamEvent& out_;
  std::array<bool, kSlotCount> bad_{};
  Slot pending_ = kUnknown;
  int depth_ = 0;  // 1: the line's object, 2: its entry
  int skip_ = 0;   // depth inside a value that is not read
  bool topSeen_ = false;
  Json fieldsDoc_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> fields_;
  int fieldsDepth_ = 0;
  size_t nesting_ = 0;  // arrays and objects open on the line
};

}  // namespace

bool decodeLogStreamLine(std::string_view line, LogStreamEvent& out) {
  out = LogStreamEvent{};
  LogLineSax sax(out);
  if (!common::scanJson(line, sax)) return false;
  return sax.valid();
}

}  // namespace nbr::backendclient
