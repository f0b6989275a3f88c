// Builds one visitor for std::visit out of several lambdas, one per alternative.
#pragma once

namespace vondrel::view {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace vondrel::view
