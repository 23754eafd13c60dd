// The material of an IR camera package: copies of the camera resources' files.
#pragma once

#include <cstdint>
#include <string>

#include "kelog/error.h"

namespace sqlet {
class Operator;
}

namespace downloads {

// A failure to read or write a file while copying, with its errno, so that the caller can tell
// a full or failing disk from a fault of one file.
class CopyError : public kelog::Error {
 public:
  CopyError(const std::string& message, int err) : kelog::Error(message), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

struct CopyTally {
  int64_t copied = 0;
  int64_t missing = 0;  // no file at the resource's hash path: passed over
  int64_t refused = 0;  // an id that is not a plain file name (holds "/" or NUL, is "." or ".."): passed over
};

// Copies the files of the resources a package asks for into dir, each under its resource id:
//  - zorid != 0 and held by the device table: the resources of that camera (resource);
//  - zorid != 0 and not held there: the partner resources of imei (ext_resource);
//  - zorid == 0 with an imei: that partner camera's resources (ext_resource);
//  - zorid == 0 without imei: every resource of every camera (resource).
// A resource's file is its id's hash path below dst_root. Ids are used only as plain file names,
// so nothing outside dst_root is read and nothing outside dir is written. The resource rows
// are streamed, so memory does not grow with their number. Raises on a database failure and on
// any failure to read or write a file other than its absence.
CopyTally CopyCameraResources(sqlet::Operator& db, int64_t zorid, const std::string& imei,
                              const std::string& dst_root, const std::string& dir);

// Copies src to dst (created or truncated, mode 0666 before the umask). False, with nothing
// written, when src does not exist. Raises CopyError on a failing system call, kelog::Error
// when src is not a regular file.
bool CopyResourceFile(const std::string& src, const std::string& dst);

}  // namespace downloads
