// Error values: construction, wrapping, chain tests and the combined error.
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vozava {

Error::Error(std::string text) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d_ = std::move(d);
}

Error Error::FromErrno(int err, std::string_view what) {
  // The system's message in lower case, as Go prints errno values.
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return WithErrno(err, fmt::format("{}: {}", what, msg));
}

Error Error::WithErrno(int err, std::string text) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->err = err;
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::Wrap(std::string_view msg, const Error& cause) {
  return WrapText(fmt::format("{}: {}", msg, cause.text()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->cause = cause.d_;
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

std::optional<Error> Error::Combine(const std::vector<std::optional<Error>>& errors) {
  std::vector<Error> members;
  for (const auto& e : errors) {
    if (!e) continue;
    if (!e->members().empty()) {
      members.insert(members.end(), e->members().begin(), e->members().end());
    } else {
      members.push_back(*e);
    }
  }
  if (members.empty()) return std::nullopt;
  if (members.size() == 1) return members.front();
  // The text names the first five members, then ", and <n> more": hundreds of failures gathered
  // into one error must still make a readable line and a status message kubelet accepts.
  constexpr size_t kShown = 5;
  std::string joined;
  for (size_t i = 0; i < members.size() && i < kShown; ++i) {
    if (!joined.empty()) joined += ", ";
    joined += members[i].text();
  }
  if (members.size() > kShown) joined += fmt::format(", and {} more", members.size() - kShown);
  auto d = std::make_shared<Data>();
  d->text = fmt::format("{} errors: {}", members.size(), joined);
  d->members = std::move(members);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

std::optional<Error> Error::cause() const {
  if (!d_->cause) return std::nullopt;
  return Error(d_->cause);
}

bool Error::HasErrno(int err) const {
  for (const Data* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d->err == err) return true;
  }
  return false;
}

bool Error::Is(const Error& other) const {
  for (const Data* d = d_.get(); d != nullptr; d = d->cause.get()) {
    if (d == other.d_.get()) return true;
  }
  return false;
}

const Error& DryRunError() {
  static const Error kDryRun("not allowed because dry run is enabled");
  return kDryRun;
}

}  // namespace vozava
