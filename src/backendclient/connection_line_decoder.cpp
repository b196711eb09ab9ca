#include "backendclient/connection_line_decoder.h"

#include <array>
#include <limits>
#include <type_traits>

#include "common/json_sax_scan.h"

namespace nbr::backendclient {
namespace {

using common::Json;

constexpr int kUnknown = -1;

// The record's own field list gives the keys and types, so they are written once.
template <typename R>
constexpr size_t fieldCount() {
  size_t n = 0;
  R::jsonFields()([&](const auto&... f) { n = sizeof...(f); });
  return n;
}

template <typename R>
constexpr auto keysOf() {
  std::array<std::string_view, fieldCount<R>()> keys{};
  size_t i = 0;
  R::jsonFields()([&](const auto&... f) { ((keys[i++] = f.key), ...); });
  return keys;
}

template <typename R, typename T>
constexpr int fieldIndex(T R::*member) {
  int index = kUnknown, i = 0;
  R::jsonFields()([&](const auto&... f) {
    (([&] {
       if constexpr (std::is_same_v<decltype(f.member), T R::*>) {
         if (f.member == member) index = i;
       }
       ++i;
     }()),
     ...);
  });
  return index;
}

constexpr int kUpserts = fieldIndex(&ConnectionStreamEvent::upserts);
constexpr int kRemoved = fieldIndex(&ConnectionStreamEvent::removed);
constexpr int kMatchedRules = fieldIndex(&ForwardConnection::matchedRules);
static_assert(kUpserts >= 0 && kRemoved >= 0 && kMatchedRules >= 0);

// One scalar token; `text` points into the parser's buffer until the next token.
struct Scalar {
  enum Kind { Null, Boolean, Integer, Unsigned, Float, String } kind = Null;
  int64_t integer = 0;
  uint64_t unsignedValue = 0;
  const std::string* text = nullptr;
};

// Stores `v` as readValue would; false where the document decoder reports an error. Null gives
// the field's empty value: with only the last occurrence of a key counting, that is what a null
// leaves in a fresh record.
template <typename T>
bool assign(T& dst, const Scalar& v) {
  if (v.kind == Scalar::Null) {
    dst = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Scalar::String) return false;
    dst.assign(*v.text);  // a copy keeps the parser's buffer for the next string
    return true;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (v.kind == Scalar::Unsigned) {
      if (v.unsignedValue > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      dst = static_cast<T>(v.unsignedValue);
      return true;
    }
    if (v.kind != Scalar::Integer) return false;
    if constexpr (std::is_unsigned_v<T>) {
      if (v.integer < 0 || static_cast<uint64_t>(v.integer) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return false;
    } else {
      if (v.integer < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v.integer > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    dst = static_cast<T>(v.integer);
    return true;
  } else if constexpr (common::json_detail::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (!assign(inner, v)) return false;
    dst = std::move(inner);
    return true;
  } else {
    return false;  // a list or a record needs a container
  }
}

// Where an object of record R stands: which key's value comes next, and which fields hold a
// value the record refuses (a later occurrence of the key clears it).
template <typename R>
struct ObjectState {
  static constexpr auto keys = keysOf<R>();
  std::array<bool, keys.size()> bad{};
  int pending = kUnknown;

  void reset() {
    bad = {};
    pending = kUnknown;
  }
  void setKey(std::string_view k) {
    pending = kUnknown;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == k) {
        pending = static_cast<int>(i);
        return;
      }
    }
  }
  bool anyBad() const {
    for (bool b : bad) {
      if (b) return true;
    }
    return false;
  }
  // A scalar for the pending key of `record`.
  void scalar(R& record, const Scalar& v) {
    if (pending == kUnknown) return;
    int i = 0;
    bool ok = false;
    R::jsonFields()(
        [&](const auto&... f) { ((i++ == pending ? void(ok = assign(record.*(f.member), v)) : void()), ...); });
    bad[pending] = !ok;
  }
  // A container where the record wants something else; an unknown key's value is only skipped.
  void container() {
    if (pending != kUnknown) bad[pending] = true;
  }
};

class ConnectionLineSax : public common::JsonSaxTypes {
 public:
  explicit ConnectionLineSax(ConnectionStreamEvent& out) : out_(out) {}

  bool valid() const { return !topSeen_ || !top_.anyBad(); }  // a bare null leaves the record as it is

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool) { return scalar(Scalar{Scalar::Boolean}); }
  bool number_integer(number_integer_t n) { return scalar(Scalar{Scalar::Integer, n}); }
  bool number_unsigned(number_unsigned_t n) { return scalar(Scalar{Scalar::Unsigned, 0, n}); }
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar{Scalar::Float}); }
  bool string(string_t& v) { return scalar(Scalar{Scalar::String, 0, 0, &v}); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (frames_ == 0) {
      topSeen_ = true;
      return push(Top);
    }
    switch (frame()) {
      case Top:
        top_.container();
        break;
      case Sessions:
        out_.upserts->emplace_back();
        session_.reset();
        return push(Session);
      case Session:
        session_.container();
        break;
      case Rules:
        session().matchedRules->emplace_back();
        rule_.reset();
        return push(Rule);
      case Rule:
        rule_.container();
        break;
      case Removed:
        top_.bad[kRemoved] = true;
        break;
    }
    ++skip_;
    return true;
  }

  bool key(string_t& k) {
    if (skip_ > 0) return true;
    switch (frame()) {
      case Top:
        top_.setKey(k);
        break;
      case Session:
        session_.setKey(k);
        break;
      case Rule:
        rule_.setKey(k);
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() {
    --nesting_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // A session or rule that holds a refused field makes its whole list refused.
    switch (pop()) {
      case Session:
        if (session_.anyBad()) top_.bad[kUpserts] = true;
        break;
      case Rule:
        if (rule_.anyBad()) session_.bad[kMatchedRules] = true;
        break;
      default:
        break;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (frames_ == 0) return false;  // the line must be an object
    switch (frame()) {
      case Top:
        if (top_.pending == kUpserts || top_.pending == kRemoved) {
          top_.bad[top_.pending] = false;
          if (top_.pending == kUpserts) {
            out_.upserts.emplace();
            return push(Sessions);
          }
          out_.removed.emplace();
          return push(Removed);
        }
        top_.container();
        break;
      case Session:
        if (session_.pending == kMatchedRules) {
          session_.bad[kMatchedRules] = false;
          session().matchedRules.emplace();
          return push(Rules);
        }
        session_.container();
        break;
      case Rule:
        rule_.container();
        break;
      case Sessions:  // a session is an object
        top_.bad[kUpserts] = true;
        break;
      case Rules:
        session_.bad[kMatchedRules] = true;
        break;
      case Removed:
        top_.bad[kRemoved] = true;
        break;
    }
    ++skip_;
    return true;
  }

  bool end_array() {
    --nesting_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    pop();
    return true;
  }

 private:
  // The containers read into the record; anything else is skipped.
  enum Frame { Top, Sessions, Session, Rules, Rule, Removed };

  // The same depth limit as every other decoder of daemon JSON, counted over the whole line.
  bool enter() { return ++nesting_ <= common::kMaxJsonDepth; }

  bool push(Frame f) {
    stack_[frames_++] = f;
    return true;
  }
  Frame pop() { return stack_[--frames_]; }
  Frame frame() const { return stack_[frames_ - 1]; }

  ForwardConnection& session() { return out_.upserts->back(); }

  bool scalar(const Scalar& v) {
    if (skip_ > 0) return true;
    if (frames_ == 0) return v.kind == Scalar::Null;  // a line of another scalar is no record
    switch (frame()) {
      case Top:
        top_.scalar(out_, v);
        break;
      case Session:
        session_.scalar(session(), v);
        break;
      case Rule:
        rule_.scalar(session().matchedRules->back(), v);
        break;
      // In a list, null is an empty item.
      case Sessions:
        if (!assign(out_.upserts->emplace_back(), v)) top_.bad[kUpserts] = true;
        break;
      case Rules:
        if (!assign(session().matchedRules->emplace_back(), v)) session_.bad[kMatchedRules] = true;
        break;
      case Removed:
        if (!assign(out_.removed->emplace_back(), v)) top_.bad[kRemoved] = true;
        break;
    }
    return true;
  }

  ConnectionStreamEvent& out_;
  ObjectState<ConnectionStreamEvent> top_;
  ObjectState<ForwardConnection> session_;  // the open session
  ObjectState<ConnectionRuleRef> rule_;     // the open rule of that session
  std::array<Frame, 5> stack_{};
  size_t frames_ = 0;
  size_t skip_ = 0;     // depth inside a value that is not read
  size_t nesting_ = 0;  // arrays and objects open on the line
  bool topSeen_ = false;
};

}  // namespace

bool decodeConnectionStreamLine(std::string_view line, ConnectionStreamEvent& out) {
  out = ConnectionStreamEvent{};
  ConnectionLineSax sax(out);
  if (!common::scanJson(line, sax)) return false;
  return sax.valid();
}

}  // namespace nbr::backendclient
