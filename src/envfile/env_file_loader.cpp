// loadEnvironmentFile: read the file whole, parse it, then fill in what the environment lacks.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "envfile/env_file.hpp"

extern char** environ;

namespace pingbot::envfile {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

Error systemError(std::string_view operation, const std::string& path, int code) {
    return Error(ErrorKind::io,
                 fmt::format("{} {}: {}", operation, path, std::generic_category().message(code)));
}

// A .env holds a handful of settings; a megabyte is far above any real one, and reading no more
// keeps a wrong path (a huge log, a disk image) from filling the memory before it is refused.
constexpr size_t fileSizeLimit = size_t{1} << 20;

Result<std::string> readWholeFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device, must not block before fstat can
    // tell what the path is. O_NOCTTY: a terminal never becomes the process's controlling one.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(systemError("open", path, errno));
    const FileDescriptor file(fd);

    // Only a regular file is read (a symlink counts as what it points to): a device such as
    // /dev/zero never ends, and a FIFO or socket may never say anything.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(systemError("stat", path, errno));
    if (S_ISDIR(status.st_mode)) return fail(systemError("read", path, EISDIR));
    if (!S_ISREG(status.st_mode)) {
        return fail(Error(ErrorKind::io, fmt::format("read {}: not a regular file", path)));
    }
    auto tooLarge = [&] {
        return fail(Error(ErrorKind::io,
                          fmt::format("read {}: larger than {} bytes", path, fileSizeLimit)));
    };
    if (status.st_size > static_cast<off_t>(fileSizeLimit)) return tooLarge();

    // O_NONBLOCK is left set: it does not change how a regular file reads.
    // The size fstat gave is only a hint: the file may grow while it is read, so the limit is
    // checked on the bytes themselves too.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError("read", path, errno));
        }
        if (bytes.size() + static_cast<size_t>(n) > fileSizeLimit) return tooLarge();
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// The names the environment holds now: each entry's text before its first "=".
std::set<std::string, std::less<>> presentNames() {
    std::set<std::string, std::less<>> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        names.emplace(text.substr(0, text.find('=')));
    }
    return names;
}

// setenv would cut such a pair at the NUL, or refuse it; the file cannot express it, so skip it.
bool environmentCanHold(const std::string& name, const std::string& value) {
    return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
           value.find('\0') == std::string::npos;
}

}  // namespace

Result<> loadEnvironmentFile(const std::string& path) {
    PINGBOT_TRY_ASSIGN(bytes, readWholeFile(path));
    PINGBOT_TRY_ASSIGN(table, parseEnvironmentText(bytes));

    // The environment the process was started with wins over the file.
    const auto present = presentNames();
    for (const auto& [name, value] : table) {
        if (present.contains(name) || !environmentCanHold(name, value)) continue;
        (void)::setenv(name.c_str(), value.c_str(), 1);
    }
    return {};
}

}  // namespace pingbot::envfile
