#pragma once
// trovia-cli on a pseudo-terminal of its own, as a person runs it: keys typed into it, the screen
// read back, and the terminal's settings compared before and after.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.hpp"

namespace sim_e2e {

class Pty {
 public:
  Pty(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    auto envs = detail::environment(env);
    auto env_ptrs = detail::pointers(envs);
    auto arg_ptrs = detail::pointers(argv);
    winsize size{24, 120, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
      ::_exit(127);
    }
    if (::tcgetattr(master_, &before_) != 0) throw std::runtime_error("tcgetattr failed");
  }
  ~Pty() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      detail::wait_status(pid_);
    }
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void type(const std::string& keys) const {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("write to the terminal failed");
    }
  }
  pid_t pid() const { return pid_; }

  // Reads what the program drew until `text` appears or `limit` passes; true when it appeared.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
  }

  // Waits for the program to end, reading the screen meanwhile; its exit status or -1.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The settings as the program left them, read before the terminal goes with its master.
        ::tcgetattr(master_, &after_);
        while (read_some(std::chrono::milliseconds(50))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      read_some(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Whether the program left the terminal as it found it (what `stty -a` shows).
  bool restored() const {
    return before_.c_iflag == after_.c_iflag && before_.c_oflag == after_.c_oflag &&
           before_.c_cflag == after_.c_cflag && before_.c_lflag == after_.c_lflag &&
           std::memcmp(before_.c_cc, after_.c_cc, sizeof before_.c_cc) == 0;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  termios before_{};
  termios after_{};
  std::string screen_;
};

}  // namespace sim_e2e
