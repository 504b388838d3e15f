// The program itself, started headless on a data folder for the tests that run it as a person does
// (`corvane --headless` with MG_DATA_DIR), and stopped with SIGTERM. Its standard output is the
// test's own, unless the test asks to read it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"

extern char** environ;

namespace corvane::test {

class HeadlessProgram {
public:
    // The program ctest names in CORVANE_TEST_PROGRAM, else the one this build made beside the
    // tests. Throws, naming what to build, when it is not there.
    static std::string program() {
        const char* named = std::getenv("CORVANE_TEST_PROGRAM");
        const std::string program = named && *named ? named : CORVANE_BINARY_DIR "/corvane";
        if (::access(program.c_str(), X_OK) != 0)
            throw std::runtime_error("the program " + program + " is not built: build the corvane target "
                                     "(cmake --build " CORVANE_BINARY_DIR " --target corvane)");
        return program;
    }

    // Starts the program on the data folder and waits (at most 20 s) until its log holds `start_line`.
    // With `read_output`, its standard output goes to a pipe that output() reads.
    HeadlessProgram(const std::string& program, const std::filesystem::path& data_dir, const std::string& start_line,
                    bool read_output = false)
        : log_(data_dir / "logs" / "corvane.log") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view v(*e);
                !v.starts_with("MG_DATA_DIR=") && !v.starts_with("MG_UPDATE_URL=") && !v.starts_with("MG_RELEASES_URL="))
                env.emplace_back(*e);
        env.push_back("MG_DATA_DIR=" + data_dir.string());
        // The model runner's update check and downloads ask nobody beyond this computer.
        env.push_back("MG_UPDATE_URL=http://127.0.0.1:9");
        env.push_back("MG_RELEASES_URL=http://127.0.0.1:9");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "--headless";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_ends[2] = {-1, -1};
        if (read_output && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
            output_fd_ = pipe_ends[0];
            ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);
        }
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
        started_ = pid_ != 0 && eventually([&] { return log().find(start_line) != std::string::npos; },
                                           std::chrono::seconds(20));
    }
    ~HeadlessProgram() {
        if (pid_ != 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) ::close(output_fd_);
    }
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file_if_exists(log_).value_or(""); }
    // What the program has written to its standard output so far (with `read_output`).
    const std::string& output() {
        char buffer[4096];
        ssize_t n = 0;
        while (output_fd_ >= 0 && (n = ::read(output_fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, n);
        return output_;
    }

    // Sends SIGTERM and waits (at most 20 s) for the end; the exit status, or nothing when it did not end.
    std::optional<int> stop() {
        if (pid_ == 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20)))
            return std::nullopt;
        pid_ = 0;
        return status;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = 0;
    bool started_ = false;
    int output_fd_ = -1;
    std::string output_;
};

}  // namespace corvane::test
