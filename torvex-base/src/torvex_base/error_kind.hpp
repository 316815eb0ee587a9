#pragma once
// The shape of an error that is one of a closed set of kinds: the kinds are
// declared once in a struct, the error type is KindedError over it.
//
//   struct FetchErrorKinds {
//       struct Timeout {
//           bool operator==(const Timeout&) const = default;
//       };
//       struct Refused {
//           std::string body;
//           bool operator==(const Refused&) const = default;
//       };
//       using Kind = std::variant<Timeout, Refused>;
//   };
//   using FetchError = torvex_base::KindedError<FetchErrorKinds>;
//
//   FetchError e = FetchError::Refused{"busy"};   // any kind converts
//   e.is<FetchError::Timeout>();                  // false
//   e.get<FetchError::Refused>()->body;           // "busy"; nullptr for another kind
//   std::visit(torvex_base::overloaded{...}, e.kind);
//
// A kind may itself be another error type (an error that wraps others). A
// kind that carries only a text can be a TextKind; its tag (a name of its own
// in the enclosing namespace) tells it apart from every other text kind:
//
//   using Reset = torvex_base::TextKind<struct FetchReset>;   // FetchError::Reset{"by peer"}.text

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "torvex_base/overloaded.hpp"

namespace torvex_base {

template <class Tag>
struct TextKind {
    std::string text;
    bool operator==(const TextKind&) const = default;
};

template <class Kinds>
struct KindedError : Kinds {
    using Kind = typename Kinds::Kind;

    Kind kind;

    KindedError() = default;
    template <class K>
        requires(!std::is_same_v<std::remove_cvref_t<K>, KindedError> && std::is_constructible_v<Kind, K &&>)
    KindedError(K&& k) : kind(std::forward<K>(k)) {}

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&kind);
    }

    friend bool operator==(const KindedError& a, const KindedError& b) { return a.kind == b.kind; }
};

}  // namespace torvex_base
