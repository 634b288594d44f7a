#pragma once

#include "platform/file_identity.h"

namespace platform {

// Deletes the detected file only while its folder is the folder it was
// detected in and its name there is still the file of that identity. Links
// on the way are followed only up to the walk's top folder, as the scan
// followed them; clears the attributes that would stop the delete first.
// True once the file is deleted (on Windows: its delete is set, and done
// at the last close); false where it was left as it was.
bool DeleteDetectedFile(const DetectedFile& file);

}  // namespace platform
