// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace kestrune_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the output is still drained after the child has been reaped when no end of file
// comes (a grandchild may hold the other end open): first a quiet period, then a hard cap.
constexpr int kDrainQuietMs = 50;
constexpr milliseconds kDrainCap{2000};
// Without a pidfd the loop looks for the child's exit this often.
constexpr int kExitPollMs = 10;
// Pause before the pty master is read once more after it reported the slave closed.
constexpr int kLateEchoMs = 20;

// Owns one descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

[[noreturn]] void Fail(const std::string &what, int err) {
  throw std::runtime_error("RunChild: " + what + ": " + std::strerror(err));
}

// Every descriptor the harness makes goes through here. One that landed on 0, 1 or 2 (the test
// process may run with its standard streams closed) is moved higher, so that placing the
// child's fd 0 and fd 1 can never overwrite another descriptor the child still needs.
Fd AboveStdio(Fd fd, const std::string &what) {
  if (fd.get() > 2) return fd;
  const int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (high < 0) Fail(what, errno);
  return Fd(high);
}

Fd Checked(int fd, const std::string &what) {
  if (fd < 0) Fail(what, errno);
  return AboveStdio(Fd(fd), what);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2", errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  pipe.read = AboveStdio(std::move(pipe.read), "pipe2");
  pipe.write = AboveStdio(std::move(pipe.write), "pipe2");
  return pipe;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl O_NONBLOCK", errno);
}

// A temporary file in TMPDIR (or /tmp) opened with the given flags. The name is removed at
// once, so nothing is left behind even if the test process dies.
struct TempFile {
  Fd read_write; // the harness's own handle
  Fd for_child;  // opened with child_flags
};

TempFile MakeTempFile(int child_flags) {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  std::string path = std::string(dir) + "/kestrune-child-XXXXXX";
  TempFile file;
  file.read_write = Checked(mkostemp(path.data(), O_CLOEXEC), "mkostemp in " + std::string(dir));
  const int for_child = open(path.c_str(), child_flags | O_CLOEXEC);
  const int open_errno = errno;
  unlink(path.c_str());
  errno = open_errno;
  file.for_child = Checked(for_child, "open " + path);
  return file;
}

void WriteAll(int fd, std::string_view data, const char *what) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadWholeFile(int fd) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("reading the output file", errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

struct Pty {
  Fd master;
  Fd slave;
};

// A pseudo-terminal whose slave passes output bytes unchanged (OPOST off: no \n -> \r\n) but
// otherwise behaves like an interactive terminal: canonical input, echo, signals from the
// keyboard and CR -> NL on input. The window is 80x24.
Pty MakePty() {
  Pty pty;
  pty.master = Checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
  if (grantpt(pty.master.get()) != 0) Fail("grantpt", errno);
  if (unlockpt(pty.master.get()) != 0) Fail("unlockpt", errno);
  // TIOCGPTPEER opens the slave without going through a path; older kernels need the name.
  int slave = ioctl(pty.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (ptsname_r(pty.master.get(), name, sizeof name) != 0) Fail("ptsname_r", errno);
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  pty.slave = Checked(slave, "opening the pty slave");

  termios mode{};
  if (tcgetattr(pty.slave.get(), &mode) != 0) Fail("tcgetattr", errno);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag |= ICANON | ECHO | ISIG;
  mode.c_iflag |= ICRNL;
  if (tcsetattr(pty.slave.get(), TCSANOW, &mode) != 0) Fail("tcsetattr", errno);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (ioctl(pty.slave.get(), TIOCSWINSZ, &size) != 0) Fail("TIOCSWINSZ", errno);
  SetNonBlocking(pty.master.get());
  return pty;
}

std::string ResolveProgram(const std::string &program) {
  if (program.find('/') != std::string::npos) return program;
  const char *path_variable = std::getenv("PATH");
  const std::string_view path = path_variable != nullptr ? path_variable : "/usr/bin:/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string_view dir = end > begin ? path.substr(begin, end - begin) : ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == path.size()) break;
    begin = end + 1;
  }
  throw std::runtime_error("RunChild: " + program + " not found in PATH");
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  for (const std::string &change : extra) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string &entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char *> PointersTo(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void Validate(const ChildOptions &options) {
  auto reject = [](const char *why) {
    throw std::invalid_argument(std::string("RunChild: ") + why);
  };
  if (options.timeout_ms <= 0) reject("timeout_ms must be positive");
  if (options.input == Input::Terminal && options.output != Output::Terminal)
    reject("Input::Terminal needs Output::Terminal");
  const int stdout_variants = int{options.stdout_closed} + int{options.stdout_dev_full} +
                              int{options.close_pipe_reader_early};
  if (stdout_variants > 1)
    reject("stdout_closed, stdout_dev_full and close_pipe_reader_early exclude each other");
  if (stdout_variants > 0 && options.output != Output::Pipe)
    reject("stdout_closed, stdout_dev_full and close_pipe_reader_early need Output::Pipe");
  if ((options.input == Input::Closed || options.input == Input::DevNull) &&
      !options.input_data.empty())
    reject("input_data needs Input::Pipe, Input::Terminal or Input::File");
  if (!options.script.empty() && options.input != Input::Pipe && options.input != Input::Terminal)
    reject("a script needs Input::Pipe or Input::Terminal");
  const bool output_watched = options.output != Output::File && stdout_variants == 0;
  for (const Step &step : options.script) {
    if (step.timeout_ms <= 0) reject("a step's timeout_ms must be positive");
    if (!step.wait_for.empty() && !output_watched)
      reject("a step waits for output that is not captured while the child runs");
  }
  // A child whose exit is reaped automatically cannot be waited for.
  struct sigaction chld {};
  if (sigaction(SIGCHLD, nullptr, &chld) == 0 &&
      (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT) != 0))
    throw std::runtime_error("RunChild: SIGCHLD is ignored in the test process");
}

// Blocks every signal while the child is forked, so that no handler of the test process runs
// in the child before its dispositions are reset, then keeps SIGPIPE blocked while the harness
// writes to the child's input: a write to a pipe the child no longer reads fails with EPIPE
// instead of killing the test process. The SIGPIPE raised by such a write is taken back before
// the original mask is restored.
class SignalGuard {
public:
  SignalGuard() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
    sigset_t pending;
    sigpending(&pending);
    sigpipe_was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  void AfterFork() {
    sigset_t during = saved_;
    sigaddset(&during, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
  }
  ~SignalGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!sigpipe_was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{};
      sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;

private:
  sigset_t saved_{};
  bool sigpipe_was_pending_ = false;
};

// What the child does between fork and exec. Everything is prepared by the parent, so the
// child only makes system calls (no allocation, no locks: the test process may have threads).
struct ChildPlan {
  const char *path = nullptr;
  char *const *argv = nullptr;
  char *const *envp = nullptr;
  int stdin_fd = -1;  // becomes fd 0; -1 leaves fd 0 closed
  int stdout_fd = -1; // becomes fd 1; -1 leaves fd 1 closed
  int stderr_fd = -1; // becomes fd 2; -1 keeps the test process's fd 2
  int tty_fd = -1;    // made the controlling terminal when >= 0
  long stack_limit = 0;
  int report_fd = -1; // close-on-exec pipe: a failure before exec is written here
  pid_t parent = 0;
};

// The steps that can fail in the child, as reported through the report pipe.
enum ChildStage : int {
  kStageDeathSignal,
  kStageSetsid,
  kStageControllingTty,
  kStageDup,
  kStageStackLimit,
  kStageExec,
};

const char *StageName(int stage) {
  switch (stage) {
  case kStageDeathSignal:
    return "prctl(PR_SET_PDEATHSIG)";
  case kStageSetsid:
    return "setsid";
  case kStageControllingTty:
    return "ioctl(TIOCSCTTY)";
  case kStageDup:
    return "dup2";
  case kStageStackLimit:
    return "setrlimit(RLIMIT_STACK)";
  case kStageExec:
    return "execve";
  default:
    return "setting up the child";
  }
}

[[noreturn]] void ChildFail(int report_fd, int stage) {
  const int message[2] = {stage, errno};
  const ssize_t written = write(report_fd, message, sizeof message);
  static_cast<void>(written);
  _exit(127);
}

void PlaceFd(const ChildPlan &plan, int source, int target) {
  // Every source is above 2 (see Checked), so it differs from target and dup2 clears its
  // close-on-exec flag on the copy.
  if (source < 0) {
    close(target);
  } else if (dup2(source, target) < 0) {
    ChildFail(plan.report_fd, kStageDup);
  }
}

[[noreturn]] void ChildMain(const ChildPlan &plan) {
  // Default dispositions for every signal (exec only resets caught ones, not ignored ones).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &default_action, nullptr);
  }

  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(plan.report_fd, kStageDeathSignal);
  if (getppid() != plan.parent) _exit(127); // the test process died before prctl took effect
  if (setsid() < 0) ChildFail(plan.report_fd, kStageSetsid);
  if (plan.tty_fd >= 0 && ioctl(plan.tty_fd, TIOCSCTTY, 0) != 0)
    ChildFail(plan.report_fd, kStageControllingTty);

  PlaceFd(plan, plan.stdin_fd, 0);
  PlaceFd(plan, plan.stdout_fd, 1);
  if (plan.stderr_fd >= 0) {
    PlaceFd(plan, plan.stderr_fd, 2);
  } else if (fcntl(2, F_SETFD, 0) != 0) {
    ChildFail(plan.report_fd, kStageDup);
  }

  if (plan.stack_limit > 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) ChildFail(plan.report_fd, kStageStackLimit);
    limit.rlim_cur = static_cast<rlim_t>(plan.stack_limit);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
      limit.rlim_max = limit.rlim_cur;
    if (setrlimit(RLIMIT_STACK, &limit) != 0) ChildFail(plan.report_fd, kStageStackLimit);
  }

  // Descriptors the test process opened without close-on-exec must not reach the program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit files{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(files.rlim_cur, 1 << 20)
                           : 1 << 16;
    for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd)
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.report_fd, kStageExec);
}

// Reads the report pipe until the child has exec'd (end of file) or reported a failure.
void CheckChildStarted(int report_fd, pid_t pid, const std::string &path) {
  int message[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n =
        read(report_fd, reinterpret_cast<char *>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof message) throw std::runtime_error("RunChild: the child of " + path + " failed");
  throw std::runtime_error("RunChild: " + std::string(StageName(message[0])) + " failed for " +
                           path + ": " + std::strerror(message[1]));
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(when - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

} // namespace

ChildResult RunChild(const std::string &program, const ChildOptions &options) {
  if (program.empty()) throw std::invalid_argument("RunChild: no program given");
  Validate(options);

  const std::string path = ResolveProgram(program);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv = PointersTo(argv_strings);
  std::vector<std::string> env_strings = BuildEnvironment(options.env);
  std::vector<char *> envp = PointersTo(env_strings);

  // Descriptors the child gets (closed in the parent once it is forked) and the parent's ends.
  Fd child_stdin;
  Fd child_stdout;
  Fd stdin_pipe;  // parent's write end of the stdin pipe
  Fd stdout_pipe; // parent's read end of the stdout pipe
  Fd output_file; // parent's handle on the output file
  Pty pty;

  if (options.output == Output::Terminal) pty = MakePty();

  switch (options.input) {
  case Input::Pipe: {
    Pipe pipe = MakePipe();
    child_stdin = std::move(pipe.read);
    stdin_pipe = std::move(pipe.write);
    SetNonBlocking(stdin_pipe.get());
    break;
  }
  case Input::Terminal:
    break; // the slave, set below
  case Input::Closed:
    break;
  case Input::DevNull:
    child_stdin = Checked(open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null");
    break;
  case Input::File: {
    TempFile file = MakeTempFile(O_RDONLY);
    WriteAll(file.read_write.get(), options.input_data, "writing the input file");
    child_stdin = std::move(file.for_child);
    break;
  }
  }

  if (options.stdout_closed) {
    // child_stdout stays closed
  } else if (options.stdout_dev_full) {
    child_stdout = Checked(open("/dev/full", O_WRONLY | O_CLOEXEC), "open /dev/full");
  } else if (options.output == Output::Pipe) {
    Pipe pipe = MakePipe();
    child_stdout = std::move(pipe.write);
    stdout_pipe = std::move(pipe.read);
    SetNonBlocking(stdout_pipe.get());
    // The reader goes before the fork, not once the child runs: a fast child could otherwise
    // write its output while the reader is still there. The child's own copy of the read end
    // is close-on-exec, so the program finds no reader from its first instruction on.
    if (options.close_pipe_reader_early) stdout_pipe.Reset();
  } else if (options.output == Output::File) {
    TempFile file = MakeTempFile(O_WRONLY);
    child_stdout = std::move(file.for_child);
    output_file = std::move(file.read_write);
  }

  // The child's fd 2 is the test process's, so its diagnostics land in the test log; when the
  // test process runs without one, the child gets /dev/null instead of a free slot that its
  // next open() would take.
  Fd child_stderr;
  if (fcntl(2, F_GETFD) < 0)
    child_stderr = Checked(open("/dev/null", O_WRONLY | O_CLOEXEC), "open /dev/null");

  Pipe report = MakePipe();

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = options.input == Input::Terminal ? pty.slave.get() : child_stdin.get();
  plan.stdout_fd = options.output == Output::Terminal ? pty.slave.get() : child_stdout.get();
  plan.stderr_fd = child_stderr.get();
  plan.tty_fd = pty.slave.get();
  plan.stack_limit = options.stack_limit_bytes;
  plan.report_fd = report.write.get();
  plan.parent = getpid();

  SignalGuard signals;
  const pid_t pid = fork();
  if (pid == 0) ChildMain(plan);
  const int fork_errno = errno;
  signals.AfterFork();
  if (pid < 0) Fail("fork", fork_errno);

  // The parent's copies of the child's descriptors go now: the child's exit must be seen as
  // end of file on the pipes and as EIO on the pty master.
  child_stdin.Reset();
  child_stdout.Reset();
  child_stderr.Reset();
  pty.slave.Reset();
  report.write.Reset();
  CheckChildStarted(report.read.get(), pid, path);
  report.read.Reset();

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + milliseconds(options.timeout_ms);
  // Readable once the child has exited; -1 where the kernel lacks pidfds (the exit is then
  // polled for). Called through syscall() as not every C library declares pidfd_open.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)));

  const int output_fd = options.output == Output::Terminal ? pty.master.get() : stdout_pipe.get();
  int input_fd = options.input == Input::Terminal ? pty.master.get() : stdin_pipe.get();
  auto stop_input = [&] {
    stdin_pipe.Reset();
    input_fd = -1;
  };

  ChildResult result;
  bool exited = false;
  int status = 0;
  bool output_done = output_fd < 0;
  bool killed = false;
  Clock::time_point exit_time;

  // Input waiting to be written: input_data first, then each step's send in turn.
  std::string pending = options.input == Input::File ? std::string() : options.input_data;
  std::size_t pending_pos = 0;
  bool pending_is_step = false;
  std::size_t step = 0;
  std::size_t scan_from = 0; // where the current step's wait_for is looked for
  Clock::time_point step_start = start;

  auto kill_child = [&] {
    if (killed || exited) return;
    kill(-pid, SIGKILL); // the child leads its own process group
    kill(pid, SIGKILL);
    killed = true;
    result.timed_out = true;
  };

  char buffer[65536];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!exited) {
      // Look for the exit without reaping first: while the child is a zombie its pid still
      // names its process group, so whatever it left running there can be killed safely.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) Fail("waitid", errno);
      } else if (info.si_pid == pid) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0) {
          if (errno != EINTR) Fail("waitpid", errno);
        }
        exited = true;
        exit_time = now;
      }
    }
    if (exited && (output_done || now >= exit_time + kDrainCap)) break;
    if (!exited && now >= deadline) kill_child();

    // Move through the script while nothing is waiting to be written.
    while (!exited && input_fd >= 0 && pending_pos == pending.size() &&
           step < options.script.size()) {
      const Step &current = options.script[step];
      if (!current.wait_for.empty()) {
        const std::size_t found = result.output.find(current.wait_for, scan_from);
        if (found == std::string::npos) {
          if (result.output.size() >= current.wait_for.size())
            scan_from = std::max(scan_from, result.output.size() - current.wait_for.size() + 1);
          if (now >= step_start + milliseconds(current.timeout_ms)) kill_child();
          break;
        }
        scan_from = found + current.wait_for.size();
      }
      if (current.on_reached) current.on_reached(static_cast<int>(pid));
      pending = current.send;
      pending_pos = 0;
      pending_is_step = true;
      ++step;
      step_start = now;
    }
    if (!exited && stdin_pipe.get() >= 0 && pending_pos == pending.size() &&
        step == options.script.size())
      stop_input(); // all input given: the child sees end of file

    pollfd fds[3];
    nfds_t count = 0;
    int output_index = -1;
    int input_index = -1;
    if (!output_done) {
      fds[count] = pollfd{output_fd, POLLIN, 0};
      output_index = static_cast<int>(count++);
    }
    if (!exited && input_fd >= 0 && pending_pos < pending.size()) {
      if (input_fd == output_fd && output_index >= 0) {
        fds[output_index].events |= POLLOUT;
        input_index = output_index;
      } else {
        fds[count] = pollfd{input_fd, POLLOUT, 0};
        input_index = static_cast<int>(count++);
      }
    }
    if (!exited && pidfd.get() >= 0) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

    int timeout = 0;
    if (exited) {
      timeout = std::min(kDrainQuietMs, MillisecondsUntil(exit_time + kDrainCap, now));
    } else {
      Clock::time_point wake = killed ? now + milliseconds(kExitPollMs) : deadline;
      if (!killed && step < options.script.size() && pending_pos == pending.size() && input_fd >= 0)
        wake = std::min(wake, step_start + milliseconds(options.script[step].timeout_ms));
      timeout = MillisecondsUntil(wake, now);
      if (pidfd.get() < 0) timeout = std::min(timeout, kExitPollMs);
    }

    const int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("poll", errno);
    }
    if (exited && ready == 0) break; // nothing more came after the exit

    if (output_index >= 0 && (fds[output_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(output_fd, buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file on a pipe; EIO on a pty master once no slave is open any more.
        output_done = true;
        if (input_fd == output_fd) input_fd = -1;
      }
    }
    if (input_index >= 0 && input_fd >= 0 &&
        (fds[input_index].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      const std::size_t chunk = std::min<std::size_t>(pending.size() - pending_pos, 65536);
      const ssize_t n = write(input_fd, pending.data() + pending_pos, chunk);
      if (n > 0) {
        pending_pos += static_cast<std::size_t>(n);
        if (pending_pos == pending.size()) step_start = Clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        stop_input(); // EPIPE: the child stopped reading; EIO: the terminal is gone
      }
    }
  }

  if (options.output == Output::Terminal) {
    // Echoes come from the line discipline, not from the child, and the echo of a character
    // that kills the child comes after the signal: "^C" can reach the master just after it
    // has reported the slave closed. The child's own writes are never late (they are in the
    // master's buffer when write() returns), so this only catches such echoes.
    bool more = true;
    for (int round = 0; more && round < 10; ++round) {
      poll(nullptr, 0, kLateEchoMs);
      more = false;
      ssize_t n = 0;
      while ((n = read(pty.master.get(), buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
        more = true;
      }
    }
  }
  if (output_file.get() >= 0) result.output = ReadWholeFile(output_file.get());
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (pending_is_step && pending_pos < pending.size()) {
    result.stalled_step = static_cast<int>(step) - 1;
  } else if (step < options.script.size()) {
    result.stalled_step = static_cast<int>(step);
  }
  return result;
}

ChildResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, int timeout_ms,
                       long stack_limit_bytes) {
  ChildOptions options;
  options.args = args;
  options.input = Input::DevNull;
  options.env = env;
  options.timeout_ms = timeout_ms;
  options.stack_limit_bytes = stack_limit_bytes;
  return RunChild(program, options);
}

std::string Printable(const std::string &bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
    case '\\':
      text += "\\\\";
      break;
    case '\r':
      text += "\\r";
      break;
    case '\n':
      text += "\\n";
      break;
    case '\t':
      text += "\\t";
      break;
    default:
      if (byte >= 0x20 && byte < 0x7f) {
        text += c;
      } else {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
        text += escaped;
      }
    }
  }
  return text;
}

std::string Describe(const ChildResult &result) {
  std::string text;
  if (result.signal != 0) {
    text = "killed by signal " + std::to_string(result.signal);
    if (const char *name = sigabbrev_np(result.signal)) text += std::string(" (SIG") + name + ")";
  } else {
    text = "exit code " + std::to_string(result.exit_code);
  }
  if (result.timed_out) text += ", timed out";
  if (result.stalled_step >= 0) text += ", stalled at step " + std::to_string(result.stalled_step);
  text += ", output \"" + Printable(result.output) + "\"";
  return text;
}

} // namespace kestrune_test
