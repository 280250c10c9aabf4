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

}  // namespace

Error Error::New(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

// Only the cause's text is carried over. Wrapping a VPNError gives a plain error on which
// As<VPNError>() returns null, and an empty cause adds "<nil>".
Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::New(std::string(prefix) + cause.Message());
}

}  // namespace vexlo
