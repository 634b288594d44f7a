// The identity that the file layer's opens must have, for both backends.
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

}  // namespace platform
