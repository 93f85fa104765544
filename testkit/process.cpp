/*
 * Starts a program with fork and execve, wires its standard streams to pipes or files, and
 * collects what it writes until it ends. The parent's read ends are nonblocking, and drain moves
 * whatever has arrived into out_ and err_. Waiting for the exit and reading the output both go
 * through drain, so the pipes are emptied only while a test makes such a call. The exit status is
 * stored once, when the child is reaped, and from then on its pid is no longer used.
 */
#include "testkit/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pingbot::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "pingbot-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Give back any permissions a test took away, so removal can proceed.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a directory only when it advances, so a directory's permissions are
        // back before its contents are listed. Adding keeps the existing bits: mode 0400 becomes
        // 0700.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string full = path_ + "/" + name;
    // An existing file is replaced. The stream closes on return, so a child started next can read
    // the bytes.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::map<std::string, std::string> minimalEnvironment(
    const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    // A variable that is unset here stays unset in the child instead of becoming empty.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    // Sanitizer settings travel on, so a sanitized child reports like the test itself.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    // Applied last, so `extra` can override PATH, HOME or a sanitizer setting.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

namespace {

// Shrinks the pipe to one page and fills it, so that the next write to it blocks.
void fillPipe(int writeEnd) {
    (void)::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
    // Nonblocking while filling, so the write that finds the pipe full fails instead of hanging
    // the test. With a capacity of 4096 the first write fills it and the second ends the loop.
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(writeEnd, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(writeEnd, F_SETFL, flags);  // the child shares this file description
}

// In the child: `fd` becomes `path` opened for appending; false when it cannot be opened.
bool appendTo(const std::string& path, int fd) {
    // O_CLOEXEC applies to this descriptor but not to the copy dup2 makes, so only `fd` survives
    // the exec.
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return opened >= 0 && ::dup2(opened, fd) >= 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the program. A child that inherited the write
    // end of its own standard input would never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Strings and pointer arrays are built before the fork, because allocating in the child could
    // hang on a lock another thread held at that moment. Pointers are taken only once each vector
    // of strings is complete, since growth may move the strings.
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : options.environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (options.outputNobodyReads) fillPipe(out[1]);
    if (options.errorNobodyReads) fillPipe(err[1]);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(options.errorIntoOutput ? out[1] : err[1], 2);
        // Setup failures have their own exit codes: 125 for an output file or a limit, 126 for the
        // working directory, 127 for the exec. _exit skips the exit handlers and buffered output
        // inherited from the test.
        if (!options.outputFile.empty() && !appendTo(options.outputFile, 1)) _exit(125);
        if (!options.errorFile.empty() && !appendTo(options.errorFile, 2)) _exit(125);
        for (const ProcessOptions::Limit& limit : options.limits) {
            const rlimit value{limit.soft, limit.hard};
            if (::setrlimit(limit.resource, &value) != 0) _exit(125);
        }
        // A fresh process group, so a test's signal reaches the child alone.
        ::setpgid(0, 0);
        // Blocked and ignored signals survive an exec, so whatever the test process had set is
        // undone here.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // The output files are already open, so their relative paths start from the test's
        // directory, whereas a relative `program` is resolved from the new one. execve does not
        // search PATH.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, a read meets the end of the stream once no process holds
    // the write end any more.
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    if (options.readersGone) {
        // As after "pingbot | tee log" once tee has ended: every write of the child fails.
        ::close(stdoutFd_);
        ::close(stderrFd_);
        stdoutFd_ = stderrFd_ = -1;
    }
    // The read end must stay open: closing it would make the child's writes fail instead of block.
    if (options.outputNobodyReads) unreadFds_.push_back(std::exchange(stdoutFd_, -1));
    if (options.errorNobodyReads) unreadFds_.push_back(std::exchange(stderrFd_, -1));
    ::fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    // A stored status means the child has been reaped. SIGKILL cannot be caught, so the blocking
    // waitpid that follows does not depend on the program's cooperation.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
    }
    for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) {
        if (fd >= 0) ::close(fd);
    }
    for (int fd : unreadFds_) ::close(fd);
}

void ChildProcess::signal(int number) const {
    // Once the child is reaped, the system may give its pid to another process. Until then even an
    // ended child keeps it.
    if (!status_) ::kill(pid_, number);
}

void ChildProcess::writeInput(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, and it blocks while the pipe is full. On an
        // error the rest is dropped silently.
        ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::closeInput() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    // Keeps the destructor from closing the same number again.
    stdinFd_ = -1;
}

void ChildProcess::drain(int timeoutMs) {
    // poll skips a descriptor of -1, and a read from it fails at once, so streams that are not
    // captured need no special case.
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        for (;;) {
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Ends at an empty pipe, where the nonblocking read fails, as well as at the end of
            // the stream.
            if (n <= 0) break;
            (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        }
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int raw = 0;
        // Polls instead of blocking, with a drain between attempts, because a child that fills its
        // pipe would otherwise never get to exit.
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // exit(3) gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        drain(10);
    }
    // Picks up what the child wrote between the last drain and its exit.
    drain(0);
    return status_;
}

std::string ChildProcess::standardOutput() {
    drain(0);
    return out_;
}

std::string ChildProcess::standardError() {
    drain(0);
    return err_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit,
                                 bool fromError) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain(20);
        const std::string& seen = fromError ? err_ : out_;
        // Searches everything collected so far, so text split across two reads is found, and text
        // that arrived before this call matches at once.
        if (seen.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::string sanitizerReport(const std::string& standardError) {
    // ThreadSanitizer and AddressSanitizer open with "WARNING:", "ERROR:" or "FATAL:" and their
    // name; UndefinedBehaviorSanitizer with "file:line:column: runtime error:".
    size_t found = std::string::npos;
    for (const char* marker :
         {"WARNING: ThreadSanitizer", "FATAL: ThreadSanitizer", "ERROR: AddressSanitizer",
          "ERROR: LeakSanitizer", ": runtime error: "}) {
        // npos is the largest size_t, so a marker that does not occur never wins the minimum.
        found = std::min(found, standardError.find(marker));
    }
    if (found == std::string::npos) return {};
    // Goes back to the start of the line, since a runtime error's file and position precede the
    // marker. In "ok\na.cpp:3:5: runtime error: x" the marker is at 12 and the newline at 2, so
    // the report starts at 3.
    size_t lineStart = standardError.rfind('\n', found);
    return standardError.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
}

ProcessResult runToEnd(const std::string& program, const ProcessOptions& options,
                       std::chrono::milliseconds limit) {
    ChildProcess child(program, options);
    // A program that reads its standard input sees the end at once instead of waiting.
    child.closeInput();
    ProcessResult result;
    auto status = child.wait(limit);
    // After a timeout the status is -1 and the output so far is still returned; the child is
    // killed when `child` goes out of scope.
    result.status = status.value_or(-1);
    result.standardOutput = child.standardOutput();
    result.standardError = child.standardError();
    return result;
}

}  // namespace pingbot::testing
