// Child processes with posix_spawn. Two ways of starting and awaiting, both compiled on
// Linux so both are tested there:
//  - native (Linux): pipe2, closefrom in the spawn actions, a pidfd awaited on the loop;
//  - generic POSIX (macOS and others): pipe + FD_CLOEXEC; POSIX_SPAWN_CLOEXEC_DEFAULT on
//    macOS, elsewhere each open descriptor closed in the spawn actions; the exit awaited
//    through a kqueue on macOS, elsewhere by waitpid(WNOHANG) on a short timer.
// Exit notifications are only hints: waitpid is always called with WNOHANG on the loop.
#include "platform/child_process.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <sys/event.h>
#endif

#include <system_error>
#include <utility>

#include "platform/flavour.hpp"

// Runs one helper program from start to exit and collects its status and output. run_child drives
// the steps: spawn makes the pipes and starts the child, exit_notifier may supply a descriptor
// that signals the exit, and two drain coroutines then run beside wait_exit against one timer. The
// child leads its own process group, so its pid doubles as the group id that kill_and_reap
// signals. Descriptors travel between these steps inside Fd objects until Asio takes them over
// through release(). A started child has to be waited for on each way out, or it stays a zombie.
extern char** environ;

namespace corvane::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors arrive as a value beside the result instead of as an exception, so drain can treat end of
// file as a normal finish.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

namespace {

// Owns one descriptor, with -1 meaning none. Declaring the moves removes the copies, so two
// objects cannot close the same number.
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

// errno is read at the call, before unwinding closes descriptors and can change it. posix_spawn
// returns its error instead of setting errno, so spawn passes that code explicitly.
[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe(Flavour flavour) {
  int ends[2];
#ifdef __linux__
  if (flavour == Flavour::native) {
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
    return Pipe{Fd(ends[0]), Fd(ends[1])};
  }
#endif
  (void)flavour;
  if (::pipe(ends) != 0) fail("pipe");
  // Both ends have owners before fcntl can fail, so the throw below closes them.
  Pipe pipe{Fd(ends[0]), Fd(ends[1])};
  for (int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
  }
  return pipe;
}

// The descriptors open in this process from 3 up, as the system lists them.
std::vector<int> open_descriptors() {
  std::vector<int> found;
  const char* folder = "/dev/fd";
#ifdef __linux__
  folder = "/proc/self/fd";
#endif
  DIR* dir = ::opendir(folder);
  if (!dir) return found;
  // The listing includes the descriptor opendir itself uses. It is left out because closedir ends
  // it before the child is spawned.
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Accepts whole numbers only: "12" gives 12, while "." and ".." have no digits and leave end
    // at the start of the name.
    if (*end == '\0' && end != entry->d_name && fd >= 3 && fd != own) found.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return found;
}

// Nothing but the three standard descriptors reaches the child.
void close_the_rest(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes, short& flags,
                    Flavour flavour) {
#if defined(__linux__)
  if (flavour == Flavour::native) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    return;
  }
#endif
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  (void)actions;
  (void)attributes;
  (void)flavour;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  (void)attributes;
  (void)flags;
  (void)flavour;
  for (int fd : open_descriptors()) posix_spawn_file_actions_addclose(&actions, fd);
#endif
}

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args, Flavour flavour) {
  // Both pipes are locals, so a failed start closes all four ends.
  Pipe out = make_pipe(flavour);
  Pipe err = make_pipe(flavour);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not inherit close-on-exec, so 1 and 2 stay open in the program
  // although the pipe ends themselves do not.
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // File actions run in the order they were added: closing before the dup2 calls would take away
  // their sources. It also comes before setflags, because it may add a flag.
  close_the_rest(actions, attributes, flags, flavour);
  posix_spawnattr_setflags(&attributes, flags);
  // Group 0 means a new group whose id is the child's pid, which the kill(-pid) in kill_and_reap
  // relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across exec, so each is put back to its default for the child.
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> argv;
  // The array borrows the strings' own buffers, so program and args must stay unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Spawned child;
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) fail("Could not start " + program, rc);
  // Only the read ends leave this function. The parent's write ends close on return; if they
  // stayed open, drain would never see end of file.
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  return child;
}

// Ends the child and everything it started; the child is reaped so no zombie stays.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Retries only when a signal interrupts the wait. If wait_exit has already reaped the child,
  // waitpid fails with ECHILD and the loop ends.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

bool reap_if_exited(pid_t pid, int& status) {
  int raw = 0;
  // waitpid gives 0 while the child still runs and -1 on an error; both count as not exited.
  // Success consumes the status, so it can be had once.
  if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
  status = decode_status(raw);
  return true;
}

void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// An exit notification as a descriptor that becomes readable: a pidfd on Linux, a kqueue
// watching the process on macOS. Invalid where the system has neither.
Fd exit_notifier(pid_t pid, Flavour flavour) {
#if defined(__linux__)
  if (flavour == Flavour::native) return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(__APPLE__)
  Fd queue(::kqueue());
  if (queue.get() < 0) return Fd();
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // If the process cannot be watched, the empty Fd sends wait_exit to its timer instead.
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return Fd();
  return queue;
#endif
  (void)pid;
  (void)flavour;
  return Fd();
}

asio::awaitable<int> wait_exit(pid_t pid, Fd notifier) {
  auto executor = co_await asio::this_coro::executor;
  int status = 0;
  if (notifier.get() >= 0) {
    asio::posix::stream_descriptor readable(executor, notifier.release());
    for (;;) {
      // Checked before the first wait, so a child that has already ended is noticed at once; a
      // wake-up without an exit just goes round again.
      if (reap_if_exited(pid, status)) co_return status;
      auto [ec] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read, kToken);
      throw_if_cancelled(ec);
    }
  }
  asio::steady_timer poll(executor);
  for (;;) {
    if (reap_if_exited(pid, status)) co_return status;
    poll.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await poll.async_wait(kToken);
    throw_if_cancelled(ec);
  }
}

asio::awaitable<std::string> drain(asio::readable_pipe& pipe, std::size_t limit) {
  std::string data;
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kToken);
    throw_if_cancelled(ec);
    if (ec) break;  // end of file: the child closed its end
    // With limit 100, 90 bytes held and 30 read, keep is 10, and 0 from then on. Reading goes on
    // past the limit because a full pipe would block the child.
    std::size_t keep = std::min(n, limit - std::min(limit, data.size()));
    data.append(buffer, keep);
  }
  co_return data;
}

}  // namespace

bool can_run_children() { return true; }

asio::awaitable<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                        ChildLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  Flavour chosen = flavour();
  Spawned child = spawn(program, args, chosen);
  Fd notifier = exit_notifier(child.pid, chosen);
#ifdef __linux__
  if (chosen == Flavour::native && notifier.get() < 0) {
    // The system calls in kill_and_reap can overwrite errno, so the cause is saved first.
    int saved = errno;
    kill_and_reap(child.pid);
    fail("pidfd_open", saved);
  }
#endif
  asio::readable_pipe out(executor, child.out.release());
  asio::readable_pipe err(executor, child.err.release());
  asio::steady_timer limit(executor, limits.timeout);
  bool reaped = false;
  try {
    // && waits for both outputs and the exit, so a descendant holding a pipe open delays the
    // result until the timer. || cancels the losing side and resumes once it has finished.
    auto outcome = co_await ((drain(out, limits.max_output_bytes) && drain(err, limits.max_output_bytes) &&
                              wait_exit(child.pid, std::move(notifier))) ||
                             limit.async_wait(asio::use_awaitable));
    // Index 1 is the timer. Output gathered so far is dropped, and the group is killed before the
    // caller resumes.
    if (outcome.index() == 1) {
      kill_and_reap(child.pid);
      reaped = true;
      co_return ChildOutcome{true, 0, {}, {}};
    }
    reaped = true;
    auto [stdout_text, stderr_text, status] = std::get<0>(std::move(outcome));
    co_return ChildOutcome{false, status, std::move(stdout_text), std::move(stderr_text)};
  } catch (...) {
    if (!reaped) kill_and_reap(child.pid);
    throw;
  }
}

}  // namespace corvane::platform
