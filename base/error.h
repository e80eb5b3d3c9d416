// Error values: every fallible operation returns Result<T> (std::expected<T, Error>).
// An Error is a cheap immutable value that may wrap a cause, keep an errno, carry a typed
// payload (annotated errors, node-not-found ...) or gather several members (combined error).
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vozava {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A failed system call: text is "<what>: <strerror(err)>", the errno is kept.
  static Error FromErrno(int err, std::string_view what);
  // Same, with the text given whole (the errno is still kept).
  static Error WithErrno(int err, std::string text);

  // "%s: %w": msg, a colon, a blank and the cause's text; the cause stays attached.
  static Error Wrap(std::string_view msg, const Error& cause);
  // A wrapping whose whole text the caller has formatted (for "%w: %s" and similar forms).
  static Error WrapText(std::string text, const Error& cause);

  // An error carrying a typed payload, found again with As<T>() / Find<T>().
  template <class T>
  static Error Typed(std::string text, T payload, std::optional<Error> cause = std::nullopt) {
    Error e(std::move(text));
    auto d = std::make_shared<Data>(*e.d_);
    d->payload = std::make_shared<const T>(std::move(payload));
    d->payload_type = &typeid(T);
    if (cause) d->cause = cause->d_;
    e.d_ = std::move(d);
    return e;
  }

  // Gathers errors into one: combined members are flattened, nullopt members ignored.
  // No member gives nullopt, one member is returned as itself, more give "%d errors: %s" with
  // the first eight texts joined by ", " and ", and N more" after them; members() has them all.
  static std::optional<Error> Combine(const std::vector<std::optional<Error>>& errors);

  const std::string& text() const { return d_->text; }
  // The wrapped cause, if any.
  std::optional<Error> cause() const;
  // The errno of this level (0 when none).
  int sys_errno() const { return d_->err; }
  // True when this error or any cause in its chain carries the errno.
  bool HasErrno(int err) const;
  // Identity: true when this very error value (not a copy of its text) is `other`.
  bool SameAs(const Error& other) const { return d_ == other.d_; }
  // Identity anywhere in the chain.
  bool Is(const Error& other) const;
  // The members of a combined error (empty for any other error).
  const std::vector<Error>& members() const { return d_->members; }

  // The payload of type T at the top of the chain, or nullptr.
  template <class T>
  const T* As() const {
    if (d_->payload_type == nullptr || *d_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(d_->payload.get());
  }
  // The first payload of type T found through the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (std::optional<Error> e = *this; e; e = e->cause()) {
      if (const T* p = e->As<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> cause;
    int err = 0;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    std::vector<Error> members;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}

  std::shared_ptr<const Data> d_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A plain error with formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// True when the error says a file or directory does not exist (ENOENT anywhere in the chain).
inline bool IsNotExist(const Error& e) {
  return e.HasErrno(ENOENT);
}

// The one error value every dry-run refusal returns; compare with SameAs/Is, never by text.
const Error& DryRunError();

}  // namespace vozava

template <>
struct fmt::formatter<vozava::Error> : fmt::formatter<std::string_view> {
  auto format(const vozava::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// VZ_TRY(expr): evaluates a Result; returns its error from the enclosing function, else yields
// its value. VZ_CHECK(expr): the same for Result<void>.
#define VZ_TRY(expr)                                                       \
  ({                                                                       \
    auto vz_try_result_ = (expr);                                          \
    if (!vz_try_result_) return ::std::unexpected(vz_try_result_.error()); \
    ::std::move(*vz_try_result_);                                          \
  })
#define VZ_CHECK(expr)                                                         \
  do {                                                                         \
    auto vz_check_result_ = (expr);                                            \
    if (!vz_check_result_) return ::std::unexpected(vz_check_result_.error()); \
  } while (0)
