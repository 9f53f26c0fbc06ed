// ValueOrError<T>: the result of an operation that must not throw: either a value of T or the
// text of what went wrong. Socket getters, host:port parsing and descriptor construction from
// text return it.
//
//   ValueOrError<uint16_t> port = ValueOrError<uint16_t>::Value(80);
//   ValueOrError<uint16_t> failed = ValueOrError<uint16_t>::Error("remote_endpoint: ...");
//   if (port.has_value()) Use(port.value()); else LOG(ERROR) << port.error();
//
// Thread-safety: a plain value; not synchronised.

#ifndef NORVANE_NET_SOCKET_VALUE_OR_ERROR_H_
#define NORVANE_NET_SOCKET_VALUE_OR_ERROR_H_

#include <string>
#include <utility>
#include <variant>

#include "client/log/logging.h"

namespace norvane {

template <typename T>
class ValueOrError {
 public:
  static ValueOrError Value(T value) {
    return ValueOrError(std::in_place_index<0>, std::move(value));
  }
  static ValueOrError Error(std::string error) {
    return ValueOrError(std::in_place_index<1>, std::move(error));
  }

  bool has_value() const { return content_.index() == 0; }

  // REQUIRES: has_value().
  const T& value() const& {
    CHECK(has_value()) << error();
    return std::get<0>(content_);
  }
  T& value() & {
    CHECK(has_value()) << error();
    return std::get<0>(content_);
  }
  T&& value() && {
    CHECK(has_value()) << error();
    return std::get<0>(std::move(content_));
  }

  // The error text; empty when a value is held.
  const std::string& error() const {
    static const std::string kNoError;
    return has_value() ? kNoError : std::get<1>(content_);
  }

 private:
  template <size_t I, typename A>
  ValueOrError(std::in_place_index_t<I> index, A&& content)
      : content_(index, std::forward<A>(content)) {}

  std::variant<T, std::string> content_;
};

}  // namespace norvane

#endif  // NORVANE_NET_SOCKET_VALUE_OR_ERROR_H_
