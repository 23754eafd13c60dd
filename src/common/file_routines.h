// File routines shared by the camera ingestion and the sensor ingestion: gzip unpacking into
// the temporary directory, whole-file reads, in-place copies, little-endian integers and ids
// derived from the input.
// Every failure is raised as a kelog::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelog/error.h"

namespace common {

// The temporary directory: $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// Makes path (and its missing parents, mode 0755) a directory only this user may enter (0700)
// and empties it: what is in it is what an earlier run of its one owner left. Refuses a path
// that is a symbolic link, not a directory, or owned by another user. Raises kelog::Error.
void MakePrivateDir(const std::string& path);

// Bounds of one decompression: the output may not pass max_bytes, and once it has passed
// ratio_from bytes it may not pass max_ratio times the compressed bytes read so far (a small
// archive that would fill the disk stops early, after about ratio_from bytes).
struct UnpackLimits {
  uint64_t max_bytes = uint64_t{256} << 20;
  uint64_t ratio_from = uint64_t{1} << 20;
  uint64_t max_ratio = 200;
};

// A decompression stopped by its UnpackLimits. Retrying the same input cannot succeed.
class UnpackLimitError : public kelog::Error {
 public:
  using kelog::Error::Error;
};

// Decompresses the gzip stream in `archive` (every member in turn) into dir/name and returns
// that path. The output is created (never opened if anything, a link included, is already at
// that path: O_EXCL|O_NOFOLLOW) with the archive's permission bits (reduced by the umask) once
// the first gzip header has been read, and gets the header's modification time (left alone
// when the header carries none). Failures: an empty name raises "target file name can not be
// empty"; a name that is not a single path element ("/", NUL, "." or "..") is refused too, so
// the output never leaves dir; an archive that cannot be opened raises "failed to open tar
// file: <cause>"; an existing output raises "open <path>: File exists"; a bad header, corrupt
// or truncated data, or a checksum mismatch raise with their cause; passing a limit raises
// UnpackLimitError, and the output is then removed. After any other failure in the data the
// partial output stays.
std::string DecompressSingleFile(const std::string& archive, const std::string& dir, const std::string& name,
                                 const UnpackLimits& limits = {});

// "<op> <path>: <system error text>", the form of every failure raised here.
std::string ErrnoText(const std::string& op, const std::string& path, int err);

// The rest of an open file, read to its end (interrupted reads are resumed). Raises on a read
// error.
std::string ReadAll(int fd, const std::string& path);

// Whether the file is there. Only "does not exist" answers false: any other failure to look
// (permissions, I/O error, a link loop) raises, so a caller tries the file again rather than
// taking it for absent.
bool Exists(const std::string& path);

// The bytes of the whole file.
std::string ReadFileToBytes(const std::string& path);

// Copies all bytes of src over the start of dst. dst is opened for reading and writing,
// created with mode 0777 (reduced by the umask) when missing and NOT truncated: bytes of a
// longer existing dst beyond src's length stay.
void CopyFile(const std::string& src, const std::string& dst);

// One byte: its value; two bytes: little-endian unsigned 16-bit value; eight or more: the
// little-endian 64-bit value of the first eight (as a signed integer). Other lengths raise.
std::int64_t BytesToInt(std::string_view bytes);

}  // namespace common
