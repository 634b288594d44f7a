// What the file layer knows of a handle, for both backends.
#include "platform/file_open.h"

namespace platform {

DetectedFile IdentifyHandle(win32api::HANDLE h) {
  DetectedFile out;
  static_cast<void>(DescribeHandle(h, out));
  return out;
}

}  // namespace platform
