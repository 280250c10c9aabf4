// Construction of typed errors.
#include "common/errors/vpn_error.h"

#include <memory>

namespace vexlo::errors {

Error NewVPNError(ErrType type, std::string err) {
  return Error(std::make_shared<VPNError>(std::move(type), std::move(err)));
}

}  // namespace vexlo::errors
