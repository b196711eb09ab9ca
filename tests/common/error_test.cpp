/*
 * Checks that errors keep their kind, payload and causes while their text is wrapped, replaced or
 * joined, and that TRY hands a failure to the caller. The two small arithmetic functions only give
 * TRY a chain of calls to run through.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace nbr::common {
namespace {

struct Payload {
  int value;
};

TEST(ErrorTest, KindChecksAcceptOnlyTheirOwnKindThroughWrapping) {
  struct Case {
    const char* name;
    Error error;
    bool canceled, deadline, notExist;
  };
  // The last row shows that the kind does not hang on the text: the deadline is still recognised
  // after its message is replaced.
  const Case cases[] = {
      {"plain", Error::make("boom"), false, false, false},
      {"canceled", Error::canceled(), true, false, false},
      {"deadline", Error::deadlineExceeded(), false, true, false},
      {"enoent", Error::fromErrno(ENOENT, "open x"), false, false, true},
      {"eacces", Error::fromErrno(EACCES, "open x"), false, false, false},
      {"wrapped canceled", Error::canceled().wrap("read"), true, false, false},
      {"wrapped enoent", Error::fromErrno(ENOENT, "lstat").wrap("load", "："), false, false, true},
      {"text replaced", Error::deadlineExceeded().replaceText("控制接口响应无效"), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isCanceled(c.error), c.canceled);
    EXPECT_EQ(isDeadlineExceeded(c.error), c.deadline);
    EXPECT_EQ(isNotExist(c.error), c.notExist);
  }
}

TEST(ErrorTest, WrapJoinAndPayloadKeepCausesInspectable) {
  Error inner = Error::withPayload("daemon said no", Payload{7});
  Error wrapped = inner.wrap("启动失败", "：");
  EXPECT_EQ(wrapped.text(), "启动失败：daemon said no");
  ASSERT_NE(wrapped.find<Payload>(), nullptr);
  EXPECT_EQ(wrapped.find<Payload>()->value, 7);
  EXPECT_EQ(Error::make("x").find<Payload>(), nullptr);

  // The payload sits inside the wrapped second error and the cancel is the third, so both lookups
  // must search every joined error. The texts are joined in order, one per line.
  Error joined = Error::join({Error::make("first"), wrapped, Error::canceled()});
  EXPECT_EQ(joined.text(), "first\n启动失败：daemon said no\ncontext canceled");
  EXPECT_TRUE(isCanceled(joined));
  EXPECT_EQ(joined.find<Payload>()->value, 7);
  EXPECT_EQ(Error::fromErrno(ENOENT, "open /x").text(), "open /x: No such file or directory");
}

Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // TRY gives the value on success and returns from quarter() on failure. For 8 the halves are 4
  // and 2; for 6 the first half is 3, which is odd, so the second call fails.
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(ErrorTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd");
}

}  // namespace
}  // namespace nbr::common
