// Plain errors and error wrapping.
#include "common/errors/error.h"

namespace vexlo {
namespace {

class TextError final : public ErrorBody {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorBody {
 public:
  WrappedError(std::string_view prefix, Error cause) : prefix_(prefix), cause_(std::move(cause)) {}
  std::string Message() const override { return prefix_ + cause_.Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

bool Error::Is(const Error& other) const {
  if (body_ == other.body_) return true;
  const Error* cause = body_ ? body_->Cause() : nullptr;
  return cause != nullptr && cause->Is(other);
}

Error Error::New(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::make_shared<WrappedError>(prefix, cause));
}

}  // namespace vexlo
