// Copies 1 GiB of 100-byte lines from a pipe into a log file, once through the helper output
// reader and once through cat, and prints both throughputs and their ratio.
//
// Usage: bench_helper_output [log file] [GiB]   (default: a file in $TMPDIR or /tmp, 1)
#include "os/io.hpp"
#include "os/process.hpp"
#include "shell/supervision/helper_output.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace roza_mirok;
using Clock = std::chrono::steady_clock;

namespace {

// Every line written is exactly this many bytes, newline included, and main rounds the total down
// to a multiple of it, so the logged file size can be compared with the total byte for byte.
constexpr std::size_t line_size = 100;

// A block of whole 100-byte lines; the first line of the run announces a port, as a helper would.
std::string make_block() {
    std::string block;
    // The loop stops once another line would pass 65000 bytes, so the block holds 650 whole lines,
    // exactly 65000 bytes, and never ends mid-line.
    for (int i = 0; block.size() + line_size <= 65000; ++i) {
        char line[line_size + 1];
        std::snprintf(line, sizeof line, "%08d GET /api/graph?project=demo 200 0.42ms %-50s", i, "ok");
        // The last byte is overwritten with a newline whatever snprintf put there, so each line is
        // exactly line_size bytes.
        line[line_size - 1] = '\n';
        block.append(line, line_size);
    }
    return block;
}

void write_lines(int fd, std::size_t total) {
    // Built on the first call only and reused by every later writer thread, across both kinds of
    // run and all rounds.
    static const std::string block = make_block();
    std::string first = "listening on http://127.0.0.1:52731/";
    // Padded to 99 characters plus the newline, so the first line is also line_size bytes long and
    // keeps the total on a line boundary.
    first.resize(line_size - 1, ' ');
    first += '\n';
    (void)os::write_all(fd, first);
    std::size_t done = first.size();
    while (done < total) {
        // Clamped to what is left, so exactly total bytes are written. The first line is 100
        // bytes, the block is 65000 bytes and total is a multiple of 100, so every chunk,
        // including the last, ends on a line boundary.
        std::size_t n = std::min(block.size(), total - done);
        // On a failed write the loop stops early, so the log falls short and main's exit status
        // shows it.
        if (!os::write_all(fd, std::string_view(block).substr(0, n)))
            break;
        done += n;
    }
    ::close(fd);
}

os::Fd open_log(const std::string& path) {
    // Truncated, so the size read after a run counts only that run's bytes.
    return os::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

double run_reader(const std::string& log_path, std::size_t total) {
    auto pipe = os::make_pipe();
    auto [sender, receiver] = make_channel<PortAnnouncement>();
    auto start = Clock::now();
    // The thread takes ownership of the raw write end through release() and closes it itself in
    // write_lines.
    std::thread writer(write_lines, pipe->write.release(), total);
    pump_helper_output(std::move(pipe->read), open_log(log_path), std::move(sender));
    // The clock stops when pump_helper_output returns on this thread, and the writer is joined
    // only afterwards, so thread teardown is not timed.
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

double run_cat(const std::string& log_path, std::size_t total) {
    auto pipe = os::make_pipe();
    os::Fd log = open_log(log_path);
    os::SpawnRequest request{"cat", {}, os::current_environment()};
    request.in = os::Stdio::from(pipe->read.get());
    request.out = os::Stdio::from(log.get());
    // Started before spawn, so cat's own start-up counts against it.
    auto start = Clock::now();
    auto child = os::spawn(request);
    if (!child) {
        std::fprintf(stderr, "cat: %s\n", child.error().text().c_str());
        std::exit(1);
    }
    // After the spawn the parent closes its copy of the read end, leaving cat as the only reader
    // of the pipe.
    pipe->read.reset();
    std::thread writer(write_lines, pipe->write.release(), total);
    (void)os::wait(*child);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

std::size_t file_size(const std::string& path) {
    // A log sent to /dev/null reports 0 bytes, so main then exits with 1.
    if (path == "/dev/null")
        return 0;
    struct stat st;
    // A failed stat also counts as 0 bytes logged.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string log_path = argc > 1 ? argv[1] : std::string(tmp ? tmp : "/tmp") + "/mirok-bench-helper.log";
    double gib = argc > 2 ? std::atof(argv[2]) : 1.0;
    // Rounded down to whole lines. For 1 GiB, 1073741824 / 100 = 10737418 lines, giving 1073741800
    // bytes.
    std::size_t total = static_cast<std::size_t>(gib * (1ull << 30)) / line_size * line_size;
    double mib = static_cast<double>(total) / (1 << 20);

    // Alternating rounds, best of each, so that the page cache's writeback hits both alike.
    double cat_seconds = 1e9, reader_seconds = 1e9;
    // These hold the sizes from the last round only, while the times are the best of all rounds.
    std::size_t cat_bytes = 0, reader_bytes = 0;
    for (int round = 0; round < 3; ++round) {
        cat_seconds = std::min(cat_seconds, run_cat(log_path, total));
        cat_bytes = file_size(log_path);
        ::unlink(log_path.c_str());
        reader_seconds = std::min(reader_seconds, run_reader(log_path, total));
        reader_bytes = file_size(log_path);
        ::unlink(log_path.c_str());
    }

    std::printf("lines of %zu bytes, %.0f MiB in total\n", line_size, mib);
    std::printf("cat:           %7.3f s  %8.1f MiB/s  (%zu bytes logged)\n", cat_seconds, mib / cat_seconds,
                cat_bytes);
    std::printf("output reader: %7.3f s  %8.1f MiB/s  (%zu bytes logged)\n", reader_seconds,
                mib / reader_seconds, reader_bytes);
    // The two runs move the same number of bytes, so the inverted ratio of times is the ratio of
    // throughputs: cat at 2 s and the reader at 1 s prints 2.00.
    std::printf("reader / cat throughput: %.2f\n", cat_seconds / reader_seconds);
    // Exits 0 only when both final logs hold exactly total bytes.
    return cat_bytes == total && reader_bytes == total ? 0 : 1;
}
