// Administrator rights on Linux: pkexec, which asks the user through the desktop's agent and then
// runs the command as root with a clean environment.
#include "platform/system.hpp"

#include "os/io.hpp"
#include "os/process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::system {

namespace {

Error os_failure(const std::string& what, const os::Error& error) {
    return Error{what + ": " + error.text()};
}

// The input in a sealed memory file: once sealed, neither this process nor anyone who reaches the
// descriptor can change its bytes.
Result<os::Fd> sealed_input(std::string_view input) {
    os::Fd fd(memfd_create("roza-mirok-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return fail("could not hold the update for the privileged step: " + os::last_error().error().text());
    if (auto written = os::write_all(fd.get(), input); !written)
        return std::unexpected(
            os_failure("could not hold the update for the privileged step", written.error()));
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        lseek(fd.get(), 0, SEEK_SET) != 0)
        return fail("could not seal the update for the privileged step: " + os::last_error().error().text());
    return fd;
}

} // namespace

std::string elevation_program() {
    return "pkexec";
}

Result<ElevatedRun> run_elevated(const std::string& runner, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, std::string_view input) {
    auto in = sealed_input(input);
    if (!in)
        return std::unexpected(in.error());
    os::SpawnRequest request;
    request.program = runner;
    request.args = {program.string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.env = os::current_environment();
    request.in = os::Stdio::from(in->get());
    request.out = os::Stdio::null();
    request.err = os::Stdio::pipe();
    auto child = os::spawn(request);
    if (!child)
        return std::unexpected(
            os_failure("could not ask for administrator rights with " + runner, child.error()));
    in->reset();

    auto errors = read_all(child->stderr_r.get(), 64 * 1024);
    child->stderr_r.reset();
    auto status = os::wait(*child);
    if (!status)
        return std::unexpected(os_failure("could not wait for " + runner, status.error()));
    ElevatedRun run;
    run.errors = errors ? *errors : std::string();
    run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    // pkexec's own codes: 126 when the prompt was dismissed, 127 when the rights were refused.
    run.refused = WIFEXITED(*status) && (run.status == 126 || run.status == 127);
    return run;
}

Result<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        auto n = os::read_some(fd, buffer);
        if (!n)
            return fail("could not read: " + n.error().text());
        if (*n == 0)
            return out;
        if (out.size() + *n > limit)
            return fail("more than " + std::to_string(limit) + " bytes");
        out.append(buffer, *n);
    }
}

} // namespace platform::system
