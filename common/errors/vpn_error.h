// VPNError: an error with a classifying type, as status events carry it.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace vexlo::errors {

using ErrType = std::string;

// A typed error. Its message is Err alone; the type never appears in it.
struct VPNError final : public ErrorBody {
  VPNError(ErrType type, std::string err) : Type(std::move(type)), Err(std::move(err)) {}
  std::string Message() const override { return Err; }

  ErrType Type;  // JSON "type"
  std::string Err;  // JSON "message"
};

// Makes a new VPNError; every call is a distinct error for Error::Is.
Error NewVPNError(ErrType type, std::string err);

}  // namespace vexlo::errors
