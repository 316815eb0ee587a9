#pragma once
// One visitor out of several lambdas, for std::visit:
//
//   std::visit(torvex_base::overloaded{
//                  [](const Timeout&) { return 1; },
//                  [](const Refused& r) { return r.code; },
//              },
//              error.kind);

namespace torvex_base {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace torvex_base
