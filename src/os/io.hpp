// Reads and writes on descriptors that repeat interrupted calls.
#pragma once

#include "os/error.hpp"
#include "os/fd.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace os {

// One read of at most buffer.size() bytes; 0 at the end of the stream.
Result<std::size_t> read_some(int fd, std::span<char> buffer);
// Writes all of data, continuing after partial writes.
Result<> write_all(int fd, std::string_view data);

struct Pipe {
    Fd read;
    Fd write;
};
// A pipe whose both ends are close-on-exec.
Result<Pipe> make_pipe();
// A close-on-exec duplicate numbered 3 or above.
Result<Fd> duplicate(int fd);
// Opens a file close-on-exec; mode applies when the file is created.
Result<Fd> open_file(const char* path, int flags, int mode = 0666);

} // namespace os
