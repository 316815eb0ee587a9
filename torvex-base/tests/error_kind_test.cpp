/*
 * Checks errors built from a list of kinds: KindedError takes a struct whose Kind variant names
 * the alternatives, converts from them, answers is and get, and compares by kind and value. Two
 * sample errors drive the tests, and the second holds the first as one of its own kinds.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "torvex_base/error_kind.hpp"

namespace {

// The order in Kind matters, since a default error takes the first alternative. The kinds define
// equality because comparing errors compares the values they hold. The structs named inside
// TextKind only serve as tags that make the two types distinct.
struct FetchErrorKinds {
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Refused {
        std::string body;
        bool operator==(const Refused&) const = default;
    };
    using Reset = torvex_base::TextKind<struct FetchReset>;
    using Garbled = torvex_base::TextKind<struct FetchGarbled>;
    using Kind = std::variant<Timeout, Refused, Reset, Garbled>;
};
using FetchError = torvex_base::KindedError<FetchErrorKinds>;

// An error that wraps another one beside kinds of its own.
struct StepErrorKinds {
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Kind = std::variant<FetchError, Cancelled>;
};
using StepError = torvex_base::KindedError<StepErrorKinds>;

TEST(ErrorKindTest, KindsConvertAndAreAskedFor) {
    FetchError refused = FetchError::Refused{"busy"};
    EXPECT_TRUE(refused.is<FetchError::Refused>());
    EXPECT_FALSE(refused.is<FetchError::Timeout>());
    ASSERT_NE(refused.get<FetchError::Refused>(), nullptr);
    EXPECT_EQ(refused.get<FetchError::Refused>()->body, "busy");
    // Asking for a kind the error does not hold gives a null pointer, so get can serve as test and
    // access in one step.
    EXPECT_EQ(refused.get<FetchError::Timeout>(), nullptr);

    // A default error is the first kind.
    EXPECT_TRUE(FetchError().is<FetchError::Timeout>());
}

// Two text kinds are two kinds: each converts to itself only.
TEST(ErrorKindTest, TextKindsStayApart) {
    FetchError reset = FetchError::Reset{"peer reset"};
    EXPECT_TRUE(reset.is<FetchError::Reset>());
    EXPECT_FALSE(reset.is<FetchError::Garbled>());
    EXPECT_EQ(reset.get<FetchError::Reset>()->text, "peer reset");
    // The texts are equal, so only the kind can make these differ.
    EXPECT_NE(reset, FetchError(FetchError::Garbled{"peer reset"}));
    static_assert(!std::is_same_v<FetchError::Reset, FetchError::Garbled>);
}

TEST(ErrorKindTest, EqualityComparesKindAndValue) {
    EXPECT_EQ(FetchError(FetchError::Refused{"a"}), FetchError(FetchError::Refused{"a"}));
    EXPECT_NE(FetchError(FetchError::Refused{"a"}), FetchError(FetchError::Refused{"b"}));
    EXPECT_NE(FetchError(FetchError::Refused{}), FetchError(FetchError::Timeout{}));
}

TEST(ErrorKindTest, WrappingErrorKeepsTheWrappedOneWhole) {
    StepError wrapped = FetchError(FetchError::Refused{"busy"});
    ASSERT_TRUE(wrapped.is<FetchError>());
    EXPECT_EQ(*wrapped.get<FetchError>(), FetchError(FetchError::Refused{"busy"}));

    // Copies stay copies: the converting constructor does not wrap an error of the same type again.
    StepError copy = wrapped;
    EXPECT_EQ(copy, wrapped);
    StepError moved = std::move(copy);
    EXPECT_TRUE(moved.is<FetchError>());

    // The visitor needs a branch for both alternatives or it does not compile. A result of 2 would
    // mean the inner kind was lost in wrapping, and 3 that the wrong alternative is held.
    int seen = std::visit(torvex_base::overloaded{
                              [](const FetchError& e) { return e.is<FetchError::Refused>() ? 1 : 2; },
                              [](const StepError::Cancelled&) { return 3; },
                          },
                          wrapped.kind);
    EXPECT_EQ(seen, 1);
}

}  // namespace
