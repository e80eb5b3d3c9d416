// Error values: wrapping keeps the cause, errno and identity are found through the chain,
// typed payloads, and the combined error's flattening and text.
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/rpc_status.h"

namespace vozava {
namespace {

// Builds small errors, wraps or combines them, and compares what can be seen at the top error with
// what is found through its chain of causes. Text, errno, identity and typed payload are checked
// separately, since an error can share one of them with another error and not the rest. Half and
// Quarter supply calls that fail at a chosen step, so the propagation test can tell which call
// produced the error.
struct Tagged {
  int n;
};

TEST(Error, WrapKeepsCauseErrnoAndIdentity) {
  const Error base = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(base.text(), "open /x: no such file or directory");
  const Error wrapped = Error::Wrap("unable to stat source", Error::Wrap("outer", base));
  EXPECT_EQ(wrapped.text(), "unable to stat source: outer: open /x: no such file or directory");
  EXPECT_TRUE(wrapped.HasErrno(ENOENT));
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_FALSE(wrapped.HasErrno(EACCES));
  // The wrapper's own errno is 0 although HasErrno(ENOENT) holds: sys_errno reads a single level,
  // HasErrno follows the causes.
  EXPECT_EQ(wrapped.sys_errno(), 0);
  ASSERT_TRUE(wrapped.cause());
  EXPECT_EQ(wrapped.cause()->text(), "outer: open /x: no such file or directory");

  // Identity, not text: a copy of the dry-run error's text is not the dry-run error.
  const Error copy(DryRunError().text());
  EXPECT_FALSE(copy.SameAs(DryRunError()));
  EXPECT_TRUE(DryRunError().SameAs(DryRunError()));
  const Error around = Error::Wrap("unable to create mount", DryRunError());
  EXPECT_FALSE(around.SameAs(DryRunError()));
  EXPECT_TRUE(around.Is(DryRunError()));
}

TEST(Error, TypedPayloadAtTopOrThroughChain) {
  const Error typed = Error::Typed("tagged", Tagged{7});
  const Error wrapped = Error::Wrap("ctx", typed);
  ASSERT_NE(typed.As<Tagged>(), nullptr);
  EXPECT_EQ(typed.As<Tagged>()->n, 7);
  // As looks at the top error alone, so the payload one level down is missed; Find descends to it.
  EXPECT_EQ(wrapped.As<Tagged>(), nullptr);
  ASSERT_NE(wrapped.Find<Tagged>(), nullptr);
  EXPECT_EQ(wrapped.Find<Tagged>()->n, 7);
  EXPECT_EQ(wrapped.Find<RpcStatus>(), nullptr);
}

TEST(Error, CombineFlattensAndCounts) {
  const Error a("A"), b("B"), c("C");
  EXPECT_FALSE(Error::Combine({}));
  EXPECT_FALSE(Error::Combine({std::nullopt, std::nullopt}));
  auto one = Error::Combine({std::nullopt, a});
  ASSERT_TRUE(one);
  // A single remaining member is handed back as itself, identity included, with no counting text
  // around it.
  EXPECT_TRUE(one->SameAs(a));
  auto two = Error::Combine({a, std::nullopt, b});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text(), "2 errors: A, B");
  // two is itself a combination, so its members A and B are spliced in ahead of C; nesting it
  // would give a count of 2.
  auto three = Error::Combine({*two, c});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->text(), "3 errors: A, B, C");
  ASSERT_EQ(three->members().size(), 3u);
  EXPECT_TRUE(three->members()[2].SameAs(c));
}

TEST(Error, CombineNamesTheFirstFiveMembersAndCountsTheRest) {
  std::vector<std::optional<Error>> many;
  for (int i = 0; i < 300; ++i) many.emplace_back(Errorf("failure {}", i));
  auto combined = Error::Combine(many);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->text(),
            "300 errors: failure 0, failure 1, failure 2, failure 3, failure 4, and 295 more");
  EXPECT_EQ(combined->members().size(), 300u);
}

TEST(Error, StatusErrorText) {
  const Error e = StatusError(Code::DeadlineExceeded, "context deadline exceeded");
  EXPECT_EQ(e.text(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  ASSERT_NE(AsStatus(e), nullptr);
  EXPECT_EQ(AsStatus(e)->code, Code::DeadlineExceeded);
  EXPECT_EQ(CodeName(static_cast<Code>(42)), "Code(42)");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("{} is odd", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  // For v = 6 the inner Half yields 3 and the outer one then fails on 3. For an odd v the macro
  // returns the inner failure and the outer Half is not called.
  return Half(VZ_TRY(Half(v)));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().text(), "3 is odd");
}

}  // namespace
}  // namespace vozava
