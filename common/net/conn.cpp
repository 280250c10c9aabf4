// The predefined connection errors.
#include "common/net/conn.h"

namespace vexlo::net {

// The extern declarations in conn.h give these constants external linkage; without them each would
// be local to this file.
const Error ErrEOF = Error::New("EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrCanceled = Error::New("operation was canceled");

}  // namespace vexlo::net
