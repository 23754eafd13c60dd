// File routines shared by the camera ingestion and the sensor ingestion: gzip unpacking into
// the temporary directory, whole-file reads, in-place copies, little-endian integers and ids
// derived from the input.
// Every failure is raised as a kelog::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The temporary directory: $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// Decompresses the gzip stream in `archive` (every member in turn) into TempDir()/name and
// returns that path. The output is created or truncated with the archive's permission bits
// (reduced by the umask) once the first gzip header has been read, and gets the header's
// modification time (left alone when the header carries none). Failures: an empty name
// raises "target file name can not be empty"; a name that is not a single path element
// ("/", NUL, "." or "..") is refused too, so the output never leaves the temporary
// directory; an archive that cannot be opened raises "failed to open tar file: <cause>";
// a bad header, corrupt or truncated data, or a checksum mismatch raise with their cause.
// After a failure in the data the partial output stays.
std::string DecompressSingleFile(const std::string& archive, const std::string& name);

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
