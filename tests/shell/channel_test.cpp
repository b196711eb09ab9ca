/*
 * Tests a framed JSON channel from the bottom up: encodeFrame and FrameReader on plain bytes,
 * parseChannelMessage on single records, then Channel objects over a socket pair. For the last
 * part, Pair stores what the handlers of an end deliver in a Seen. The handlers run while the test
 * thread waits, so a Seen has a mutex and a condition variable. A test waits until the peer has
 * recorded a call before it replies, since the reply needs the recorded id.
 */
#include "shell/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace nbr::shell {
namespace {

using namespace std::chrono_literals;

// Builds the big-endian length that starts a frame, without a body, so that tests can announce
// sizes they do not send. For n = 0x01020304 the bytes are 01 02 03 04.
std::string lengthPrefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>(n & 0xff)};
}

TEST(ChannelFrames, SplitsAStreamCutAnywhere) {
  // The empty payload still has to come out as a frame of its own. The one of 70000 bytes has a
  // length that does not fit in two bytes and spans many of the smaller chunks.
  std::vector<std::string> payloads = {"{}", "", std::string(70000, 'x'), "{\"name\":\"nbr:a\",\"data\":\"\u00e9\"}"};
  std::string stream;
  for (const auto& p : payloads) stream += encodeFrame(p);
  // Chunks of 1 and 3 cut inside the length prefix, and a chunk of 1 also cuts inside the accented
  // letter. The full size hands over all the frames in a single feed().
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    FrameReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // substr shortens the last piece to what is left, so the stream need not be a multiple of
      // the chunk size.
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, chunk)));
      while (auto frame = reader.next()) got.push_back(*frame);
    }
    EXPECT_EQ(got, payloads) << "chunk " << chunk;
  }
}

TEST(ChannelFrames, RefusesAnOversizedFrameBeforeItsBody) {
  FrameReader reader;
  // The size is judged from the prefix alone, before any body is buffered. The limit itself is
  // still accepted, as atLimit shows.
  EXPECT_FALSE(reader.feed(lengthPrefix(kMaxChannelFrameBytes + 1)));
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.feed(encodeFrame("{}")));  // a refused stream stays refused

  FrameReader atLimit;
  EXPECT_TRUE(atLimit.feed(lengthPrefix(kMaxChannelFrameBytes)));
  EXPECT_FALSE(atLimit.next());  // waits for the body

  // Announced behind a whole frame in the same read: the frame comes out, then the refusal.
  FrameReader behind;
  // feed() succeeds because a complete frame stands in front of the bad prefix; the failure shows
  // only once next() has gone past that frame.
  EXPECT_TRUE(behind.feed(encodeFrame("{}") + lengthPrefix(kMaxChannelFrameBytes + 1)));
  EXPECT_EQ(behind.next(), "{}");
  EXPECT_FALSE(behind.next());
  EXPECT_TRUE(behind.failed());
}

TEST(ChannelMessages, ParsesEachRecordShape) {
  auto call = parseChannelMessage(R"({"id":3,"method":"GetStatus","args":["auto"],"window":"main-2"})");
  ASSERT_TRUE(call) << call.error().text();
  auto& c = std::get<ChannelCall>(*call);
  EXPECT_EQ(c.id, 3u);
  EXPECT_EQ(c.method, "GetStatus");
  EXPECT_EQ(c.args, Json::array({"auto"}));
  EXPECT_EQ(c.window, "main-2");

  // Reply ids may use the full 64-bit range, up to 2^64 - 1, unlike the call ids of the page
  // bridge, which end at 2^53 - 1.
  auto ok = parseChannelMessage(R"({"id":18446744073709551615,"ok":true,"result":{"a":1}})");
  ASSERT_TRUE(ok);
  auto& r = std::get<ChannelReply>(*ok);
  EXPECT_EQ(r.id, 18446744073709551615ull);
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["a"], 1);

  auto failed = parseChannelMessage(R"({"id":4,"ok":false,"error":"nope"})");
  ASSERT_TRUE(failed);
  // A refused call is still a well-formed reply: parsing succeeds and the error sits in the inner
  // result, so the two levels are checked one after the other.
  ASSERT_FALSE(std::get<ChannelReply>(*failed).result);
  EXPECT_EQ(std::get<ChannelReply>(*failed).result.error().text(), "nope");

  std::string eventText = R"({"name":"nbr:log","data":{"cursor":"9007199254740993"}})";
  auto event = parseChannelMessage(eventText);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<ChannelEvent>(*event).text, eventText);  // handed on unchanged

  auto cancel = parseChannelMessage(R"({"cancel":7})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<ChannelCancel>(*cancel).id, 7u);
}

TEST(ChannelMessages, RefusesMalformedRecords) {
  // A record must fit one shape completely. For example, ok:false without an error text is
  // malformed, and so is a call whose args is an object.
  for (const char* text : {
           "",
           "not json",
           "[1]",
           "7",
           R"({})",
           R"({"id":-1,"method":"X"})",
           R"({"id":1.5,"method":"X"})",
           R"({"id":"1","method":"X"})",
           R"({"id":1})",
           R"({"id":1,"method":""})",
           R"({"id":1,"method":"X","args":{}})",
           R"({"id":1,"method":"X","window":5})",
           R"({"id":1,"ok":"yes"})",
           R"({"id":1,"ok":false})",
           R"({"id":1,"ok":false,"error":3})",
           R"({"name":""})",
           R"({"name":5,"data":1})",
           R"({"cancel":"x"})",
       }) {
    EXPECT_FALSE(parseChannelMessage(text)) << text;
  }
}

// Two channels over a socket pair, with what each receives.
struct Pair {
  // What one end has received, in order of arrival. mu guards the vectors while handlers fill
  // them. The handlers keep a reference to this object, so it has to outlive its channel.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ChannelCall> calls;
    std::vector<uint64_t> cancels;
    std::vector<std::string> events;
    std::vector<std::string> closed;
    // Evaluates f with mu held, so f may read the vectors but must not lock mu again. After 5
    // seconds it returns whatever f then gives, so a lost message fails the test instead of
    // hanging it.
    template <typename F>
    bool waitUntil(F f) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 5s, f);
    }
  };
  // Declared before the channels, because the handlers write into these from the moment a channel
  // exists until it is gone.
  Seen a, b;
  std::unique_ptr<Channel> left, right;
  // Stays -1 unless the pair is raw. In a raw pair this descriptor belongs to Pair, and the
  // destructor closes it.
  int rawRight = -1;

  // Each handler stores its item under the lock and then wakes waitUntil, which checks its
  // condition again.
  static Channel::Handlers record(Seen& s) {
    Channel::Handlers h;
    h.onCall = [&s](ChannelCall c) {
      std::lock_guard lock(s.mu);
      s.calls.push_back(std::move(c));
      s.cv.notify_all();
    };
    h.onCancel = [&s](uint64_t id) {
      std::lock_guard lock(s.mu);
      s.cancels.push_back(id);
      s.cv.notify_all();
    };
    h.onEvent = [&s](ChannelEvent e) {
      std::lock_guard lock(s.mu);
      s.events.push_back(e.text);
      s.cv.notify_all();
    };
    h.onClosed = [&s](const std::string& why) {
      std::lock_guard lock(s.mu);
      s.closed.push_back(why);
      s.cv.notify_all();
    };
    return h;
  }

  // `raw`: the right end stays a plain socket the test writes to.
  explicit Pair(bool raw = false) {
    int fds[2];
    // A stream socket keeps no borders between messages, so the length prefix alone tells the
    // receiver where a frame ends.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    left = std::make_unique<Channel>(fds[0], record(a));
    if (raw) {
      rawRight = fds[1];
    } else {
      right = std::make_unique<Channel>(fds[1], record(b));
    }
  }
  ~Pair() {
    // Ends the channels explicitly while the Seen objects still exist, so a last onClosed has
    // somewhere to write.
    left.reset();
    right.reset();
    if (rawRight >= 0) ::close(rawRight);
  }
  void writeRaw(const std::string& bytes) const {
    // A failed ASSERT in a void helper leaves only the helper, so the calling test goes on to its
    // own waits and fails there.
    ASSERT_EQ(::write(rawRight, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
};

TEST(Channel, CallsRepliesCancelsAndEventsCross) {
  Pair p;
  // callAndWait blocks until the answer is in, so it runs on a thread of its own while this thread
  // plays the peer.
  auto answer = std::async(std::launch::async, [&] {
    return p.left->callAndWait("Echo", Json::array({1, "x"}), "main-1");
  });
  ASSERT_TRUE(p.b.waitUntil([&] { return p.b.calls.size() == 1; }));
  // Read after waitUntil has released the lock. This works because the next call is not sent until
  // this one has been answered.
  auto call = p.b.calls[0];
  EXPECT_EQ(call.method, "Echo");
  EXPECT_EQ(call.window, "main-1");
  ASSERT_TRUE(p.right->reply(call.id, Json{{"got", call.args}}));
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["got"], Json::array({1, "x"}));

  auto refused = std::async(std::launch::async, [&] { return p.left->callAndWait("Fail", Json::array()); });
  ASSERT_TRUE(p.b.waitUntil([&] { return p.b.calls.size() == 2; }));
  ASSERT_TRUE(p.right->reply(p.b.calls[1].id, common::fail("no such thing")));
  auto failed = refused.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no such thing");

  // A promise takes only one value, so a callback that ran a second time would throw and not pass
  // unnoticed.
  std::promise<common::Result<Json>> cancelled;
  uint64_t id = p.left->call("Slow", Json::array(), [&](common::Result<Json> r) { cancelled.set_value(std::move(r)); });
  ASSERT_NE(id, 0u);
  // Cancelling ends the call at this end with "canceled", without an answer from the peer, and
  // also sends the peer a cancel record with the same id.
  p.left->cancel(id);
  auto c = cancelled.get_future().get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "canceled");
  ASSERT_TRUE(p.b.waitUntil([&] { return p.b.cancels == std::vector<uint64_t>{id}; }));
  ASSERT_TRUE(p.right->reply(id, Json(1)));  // a late answer to a cancelled call is dropped
  EXPECT_EQ(p.left->pendingCalls(), 0u);

  // The event follows the late reply on the same stream, so its arrival also shows that the left
  // end got past that reply.
  ASSERT_TRUE(p.right->emit("nbr:e", Json{{"n", 1}}));
  ASSERT_TRUE(p.a.waitUntil([&] { return p.a.events.size() == 1; }));
  EXPECT_EQ(p.a.events[0], R"({"name":"nbr:e","data":{"n":1}})");
}

TEST(Channel, EndsEveryPendingCallWhenThePeerGoes) {
  Pair p;
  std::vector<std::future<common::Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return p.left->callAndWait("Wait", Json::array()); }));
  // The calls must have reached the peer before it goes; otherwise they might end as failed sends
  // and not as pending calls.
  ASSERT_TRUE(p.b.waitUntil([&] { return p.b.calls.size() == 3; }));
  p.right.reset();
  for (auto& w : waiting) {
    // Waits with a limit first, since get() on a call that was not ended would block for good.
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  ASSERT_TRUE(p.a.waitUntil([&] { return p.a.closed.size() == 1; }));
  EXPECT_TRUE(p.left->closed());
  EXPECT_EQ(p.left->pendingCalls(), 0u);
  // Calls after the end fail at once instead of waiting forever.
  EXPECT_FALSE(p.left->callAndWait("Late", Json::array()));
  EXPECT_FALSE(p.left->emit("nbr:e", nullptr));
}

TEST(Channel, DropsMalformedMessagesAndEndsOnAnOversizedFrame) {
  Pair p(true);
  p.writeRaw(encodeFrame("not json") + encodeFrame("[1]") + encodeFrame(R"({"id":1})") +
             encodeFrame(R"({"name":"nbr:after"})"));
  // The refused records were sent ahead of this event, so once it is seen they have been passed
  // over, and the checks below need no sleep.
  ASSERT_TRUE(p.a.waitUntil([&] { return p.a.events.size() == 1; }));
  EXPECT_TRUE(p.a.calls.empty());
  EXPECT_FALSE(p.left->closed());

  std::promise<common::Result<Json>> pending;
  // Started before the bad prefix is written, so that the callback shows that a fatal frame also
  // ends the calls still waiting.
  p.left->call("Wait", Json::array(), [&](common::Result<Json> r) { pending.set_value(std::move(r)); });
  p.writeRaw(lengthPrefix(kMaxChannelFrameBytes + 1));
  auto f = pending.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  ASSERT_TRUE(p.a.waitUntil([&] { return p.a.closed.size() == 1; }));
  EXPECT_EQ(p.a.closed[0], "channel: frame too large");
}

TEST(Channel, EndsOnAnOversizedFrameAnnouncedBehindAnotherInOneRead) {
  Pair p(true);
  p.writeRaw(encodeFrame(R"({"name":"nbr:before"})") + lengthPrefix(kMaxChannelFrameBytes + 1));
  // Waiting for the close is enough to check the events too, because the frame ahead of the bad
  // prefix has to be delivered before the channel ends.
  ASSERT_TRUE(p.a.waitUntil([&] { return p.a.closed.size() == 1; }));
  EXPECT_EQ(p.a.closed[0], "channel: frame too large");
  EXPECT_EQ(p.a.events, std::vector<std::string>{R"({"name":"nbr:before"})"});
}

TEST(Channel, RefusesToSendAnOversizedMessage) {
  Pair p;
  // The text alone fills the limit, and its quotes and the envelope push it over. Only this send
  // fails: the channel stays open, whereas an oversized frame that is received ends it.
  EXPECT_FALSE(p.left->emit("nbr:big", Json(std::string(kMaxChannelFrameBytes, 'a'))));
  EXPECT_FALSE(p.left->closed());
  ASSERT_TRUE(p.left->emit("nbr:small", nullptr));
  ASSERT_TRUE(p.b.waitUntil([&] { return p.b.events.size() == 1; }));
  EXPECT_EQ(p.b.events[0], R"({"name":"nbr:small","data":null})");
}

}  // namespace
}  // namespace nbr::shell
