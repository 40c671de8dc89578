// Child processes with posix_spawn and a pidfd awaited on the event loop. The pidfd
// wake-up is only a hint: waitpid is always called with WNOHANG on the loop's thread.
#include "net/child_process.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "net/http_types.hpp"

// Handed to posix_spawn, so the child gets this program's environment.
extern char** environ;

namespace corvane::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values, so the loops below can tell end of file from cancellation.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

namespace {

// Owns one descriptor and closes it once. Moving leaves -1 behind, and release gives the
// descriptor up without closing it. This keeps pipe ends from leaking when spawn throws part way.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// The parent's side of a started child. Dropping it closes the descriptors but neither ends nor
// reaps the process.
struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
  Fd pidfd;
};

// Starts the program with empty input and both outputs piped. The path is used as given, without a
// search through PATH. When a step fails it throws and leaves no child behind.
Spawned spawn(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray write end
  // there would hold back the end of file drain waits for.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // Must follow the two copies above, whose originals it closes; it also catches descriptors
  // opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child lead a new group numbered as its pid, so kill(-pid) reaches what it
  // starts too.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec, so the mask is emptied and the handling
  // set back to default.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Spawned child;
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "Could not start " + program);
  // The write ends stay behind and close on return; held open here, they would keep drain from
  // seeing the end of file.
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  // The child is not reaped yet, so its pid cannot have passed to another process even if it has
  // already exited.
  child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (child.pidfd.get() < 0) {
    // Saved because the calls below may overwrite errno.
    int saved = errno;
    ::kill(-child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    throw std::system_error(saved, std::generic_category(), "pidfd_open");
  }
  return child;
}

// Keeps at most `limit` bytes but reads on to the end, since a child facing a full pipe would
// block and not exit.
asio::awaitable<std::string> drain(asio::readable_pipe& pipe, std::size_t limit) {
  std::string data;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kToken);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // end of file: the child closed its end
    // The inner min stops the unsigned subtraction from wrapping. With a limit of 20000 and 16384
    // bytes held, at most 3616 more are kept, then 0.
    std::size_t keep = std::min(n, limit - std::min(limit, data.size()));
    data.append(buffer, keep);
  }
  co_return data;
}

// An exit code is returned as it is and a signal as its negative: exit 3 gives 3, SIGKILL gives
// -9.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

asio::awaitable<int> wait_exit(pid_t pid, asio::posix::stream_descriptor& pidfd) {
  for (;;) {
    int raw = 0;
    // Asked before the first wait, so a child that has already exited is collected at once.
    if (::waitpid(pid, &raw, WNOHANG) == pid) co_return decode_status(raw);
    auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kToken);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

// Ends the child and everything it started; the child is reaped so no zombie stays.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Tried again when a signal interrupts the wait; any other error ends the loop.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

asio::awaitable<ProcessResult> run_process(const std::string& program, std::vector<std::string> args,
                                           ProcessOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Spawned child = spawn(program, args);
  asio::readable_pipe out(executor, child.out.release());
  asio::readable_pipe err(executor, child.err.release());
  asio::posix::stream_descriptor pidfd(executor, child.pidfd.release());
  asio::steady_timer limit(executor, options.timeout);
  bool reaped = false;
  try {
    // Both pipes are drained together, as a child could stall on one while the other is read to
    // its end. The && needs all three to finish, and the || cancels whichever side loses to the
    // other.
    auto outcome = co_await ((drain(out, options.max_output_bytes) && drain(err, options.max_output_bytes) &&
                              wait_exit(child.pid, pidfd)) ||
                             limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      kill_and_reap(child.pid);
      // Set before the throw, or the catch below would signal a pid that is already reaped and may
      // belong to another process.
      reaped = true;
      throw TimeoutError("The helper did not finish within its time limit");
    }
    reaped = true;
    auto [stdout_text, stderr_text, status] = std::get<0>(std::move(outcome));
    co_return ProcessResult{status, std::move(stdout_text), std::move(stderr_text)};
  } catch (...) {
    if (!reaped) kill_and_reap(child.pid);
    throw;
  }
}

}  // namespace corvane::net
