// The platform's halves of OpenAppend.
#pragma once

#include <string>

#include "server/internal/logfile/logfile.h"

namespace kavrin::logfile {

base::Result<File> openAppendOnce(const std::string& path);
// A regular file: not a folder, link, pipe, socket or device.
bool isPlainFile(const std::string& path);
// Removes the file, also when it is read-only.
bool removeForce(const std::string& path);

}  // namespace kavrin::logfile
