// Byte streams shared by hashing, packing, the blob cache and node transfer.
//
// The contract follows the usual reader conventions:
//   - Read fills up to `len` bytes and stores the count in *n. At the end of
//     the data it returns ErrEOF (possibly together with a last few bytes).
//     Any other error may also come with bytes; a caller handles the bytes
//     first and the error afterwards.
//   - Write takes all of `data` or returns an error.
//   - ReadAt reads at an absolute offset; fewer bytes than asked come only
//     together with an error or ErrEOF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace base {

// The end of the data ("EOF"); not a failure.
extern const base::Error ErrEOF;
// The data ended before an expected length ("unexpected EOF").
extern const base::Error ErrUnexpectedEOF;
// A read or write on a closed pipe or stream ("io: read/write on closed pipe").
extern const base::Error ErrClosedPipe;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error Read(char* buf, size_t len, size_t* n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const char* data, size_t len) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Error ReadAt(char* buf, size_t len, int64_t off, size_t* n) = 0;
};

// A reader that holds a resource (a file, a background worker).
class ReadCloser : public Reader {
 public:
  // Releases the resource; reads after Close fail.
  virtual base::Error Close() = 0;
};

// Reads exactly `len` bytes. A stream that ends early gives ErrUnexpectedEOF
// (or ErrEOF when it ended before the first byte); *n holds what was read.
base::Error ReadFull(Reader& r, char* buf, size_t len, size_t* n);

// Copies `r` to `w` through `buf` until the end of `r`; *n counts the bytes
// written. Errors of the reader and of the writer come back unchanged.
base::Error CopyBuffer(Writer& w, Reader& r, char* buf, size_t bufLen, int64_t* n);

// Reads from a text in memory (the text must outlive the reader).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Error Read(char* buf, size_t len, size_t* n) override;

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Appends everything written to a string.
class StringWriter : public Writer {
 public:
  base::Error Write(const char* data, size_t len) override {
    out.append(data, len);
    return {};
  }
  std::string out;
};

// Discards everything written.
class DiscardWriter : public Writer {
 public:
  base::Error Write(const char*, size_t) override { return {}; }
};

// Passes at most `limit` bytes of `r` through, then reports ErrEOF.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& r, int64_t limit) : r_(r), left_(limit) {}
  base::Error Read(char* buf, size_t len, size_t* n) override;

 private:
  Reader& r_;
  int64_t left_;
};

// A file read (and written) through its descriptor; errors carry the path
// and the OS code ("read /x/y: input/output error").
class File : public ReadCloser, public Writer, public ReaderAt {
 public:
  // Opens an existing file for reading.
  static base::Error Open(const std::string& path, File* out);
  // Opens with open(2) flags and a mode for a created file.
  static base::Error OpenFile(const std::string& path, int flags, unsigned mode, File* out);
  // Takes over an open descriptor; `path` names it in error texts.
  static File FromFD(int fd, std::string path);

  File() = default;
  ~File() override;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  base::Error Read(char* buf, size_t len, size_t* n) override;
  base::Error Write(const char* data, size_t len) override;
  base::Error ReadAt(char* buf, size_t len, int64_t off, size_t* n) override;
  // Flushes the file's data to the disk.
  base::Error Sync();
  base::Error Close() override;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace base
