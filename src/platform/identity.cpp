// The identity that the file layer's opens must have, and what it knows of
// a handle, for both backends.
#include "platform/winfile.h"

namespace platform {

namespace {
const FileIdentity* required = nullptr;
}  // namespace

RequireIdentity::RequireIdentity(const FileIdentity& identity) : before_(required), identity_(identity) {
  required = &identity_;
}

RequireIdentity::~RequireIdentity() { required = before_; }

const FileIdentity* RequiredIdentity() { return required; }

DetectedFile IdentifyHandle(win32::HANDLE h) {
  DetectedFile out;
  static_cast<void>(DescribeHandle(h, out));
  return out;
}

}  // namespace platform
