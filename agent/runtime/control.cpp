/*
 * Keeps one agent per data folder and lets processes of the same user talk to it over a Unix
 * socket, one line of JSON each way. The InstanceLock must be taken before Server::start(), which
 * relies on it when removing an old socket file. One thread then polls, cuts each client's bytes
 * into lines and passes them through answer() to the handler, so a slow handler delays every
 * client. stop() wakes that thread through an eventfd and joins it. request() is the client's
 * side, and handle_request() turns a command into calls on the agent or the desktop.
 */
#include "agent/runtime/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "agent/runtime/agent.h"
#include "agent/support/log.h"
#include "agent/support/paths.h"

namespace pemberlux::runtime {

namespace {

// A request longer than this is not a request of ours.
constexpr size_t MAX_LINE = 64 * 1024;

// More folders than anyone watches: a request beyond it is not the tray's.
constexpr size_t MAX_WATCHED_FOLDERS = 1000;

constexpr auto logger = support::unit_logger<"main">;

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must leave room for its final NUL: with Linux's 108 bytes, 107 characters fit and 108
  // do not. No system call has failed here, so errno is set by hand for fail().
  if (text.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    fail("control socket path " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The kernel recorded these credentials when the peer connected, so the client cannot state them
// itself. A failed query counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // process by default. A send may take only part of the data, hence the loop, and a send
    // timeout ends it like any other error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client went away; nothing to tell it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

support::ordered_json ok_reply() {
  return {{"ok", true}};
}

support::ordered_json error_reply(std::string_view message) {
  return {{"ok", false}, {"error", message}};
}

}  // namespace

std::filesystem::path socket_path(const support::DataDir& dir) {
  return dir.file("control.sock");
}

// The lock belongs to the open descriptor, so the kernel drops it when the process dies, and a
// file left behind blocks nobody. Returns nothing when the lock is refused, with the holder's pid
// if the file has one; `holder_pid` is left untouched on success.
std::optional<InstanceLock> InstanceLock::acquire(const support::DataDir& dir,
                                                  std::optional<long>* holder_pid) {
  dir.ensure();
  const auto path = dir.file("agent.lock");
  // O_CLOEXEC keeps a program started by the agent from inheriting the descriptor and holding the
  // lock after the agent is gone.
  support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) fail("cannot open " + path.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (holder_pid) {
      // The zeroed buffer and the read of one byte less leave a NUL at the end for strtol().
      char buf[32] = {};
      ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
      long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
      *holder_pid = pid > 0 ? std::optional<long>(pid) : std::nullopt;
    }
    return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied only once the lock is held, so a second agent that is refused cannot wipe
  // the holder's pid.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  // The descriptor moves into the result; the lock lasts as long as that object keeps it open.
  return InstanceLock(std::move(fd));
}

std::optional<long> running_agent_pid(const support::DataDir& dir) {
  const auto path = dir.file("agent.lock");
  // Opened without O_CREAT, so asking creates nothing, and a missing file means no agent.
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // A shared lock is refused only while an agent holds its exclusive one.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  // Only EWOULDBLOCK proves a holder; another error says nothing about one.
  if (errno != EWOULDBLOCK) return std::nullopt;
  char buf[32] = {};
  ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  // -1 stands for an agent that holds the lock while its pid cannot be read, as in the moment
  // between its flock() and its pwrite().
  return pid > 0 ? pid : -1;
}

Server::Server(support::DataDir dir, Handler handler, ServerLimits limits)
    : dir_(std::move(dir)), handler_(std::move(handler)), limits_(limits) {}

Server::~Server() {
  stop();
}

// Throws std::system_error on failure. The thread starts last, when both descriptors it polls
// exist.
void Server::start() {
  dir_.ensure();
  const auto path = socket_path(dir_);
  sockaddr_un addr = address_of(path);
  // Non-blocking, so that the accept loop in run() ends when nobody is left waiting instead of
  // hanging there.
  listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_) fail("socket");
  // The instance lock is held, so a socket file left here is stale. A
  // folder is not ours to remove.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    errno = EISDIR;
    fail("a folder is in the way of " + path.string());
  }
  ::unlink(path.c_str());
  // Bind under a narrow umask so the socket is never reachable by others.
  mode_t old = ::umask(0177);
  // The mask 0177 leaves the socket file with mode 0600. A umask applies to the whole process, so
  // the old one returns right after this call.
  int rc = ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(listen_fd_.get(), 8) != 0) {
    listen_fd_.reset();
    fail("cannot listen on " + path.string());
  }
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // A throw here leaves the socket bound; stop(), which the destructor calls, closes and unlinks
  // it.
  if (!wake_fd_) fail("eventfd");
  thread_ = std::thread([this] { run(); });
}

// May be called twice or without start(): each part acts only on what is still open. It must not
// be called from a handler, which runs on the very thread joined here.
void Server::stop() {
  if (thread_.joinable()) {
    // A nonzero count makes the eventfd readable, which ends the poll in run(). A request in
    // progress is finished first.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  // Only a server that is listening removes the socket file, so one that never started leaves
  // another's alone.
  if (listen_fd_) {
    listen_fd_.reset();
    ::unlink(socket_path(dir_).c_str());
  }
  wake_fd_.reset();
}

// Turns one line into one reply line. The handler can rely on an object with a string "cmd"; what
// it throws as std::exception becomes an error reply, and the connection stays open.
std::string Server::answer(std::string_view line) {
  support::ordered_json reply;
  auto req = support::parse_json(line);
  if (!req || !req->is_object() || !req->contains("cmd") || !(*req)["cmd"].is_string()) {
    reply = error_reply("malformed request");
  } else {
    try {
      reply = handler_(*req);
    } catch (const std::exception& e) {
      support::failure(logger(), spdlog::level::err, "Control request failed", e);
      reply = error_reply(e.what());
    }
  }
  // Newlines inside strings are escaped, so the only real one ends the reply. Invalid UTF-8 is
  // replaced, since dump() would otherwise throw here, outside the try.
  return reply.dump(-1, ' ', true, support::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// The map key equals `fd`. Between rounds `pending` holds no complete line and at most MAX_LINE
// bytes, and it is empty while `discarding` is set.
struct Client {
  support::UniqueFd fd;
  std::string pending;      // unfinished input
  bool discarding = false;  // the rest of a line too long, up to its end
  Clock::time_point last_heard;
};

// What a client has waiting unread, without reading it.
enum class Waiting { nothing, input, closed };
Waiting waiting(int fd) {
  char byte;
  // MSG_PEEK leaves the byte for the real read. A client that sent a request and then hung up
  // still counts as input, because its bytes come before the end of the stream.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Waiting::input;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Waiting::closed;
  return Waiting::nothing;
}

// The client to close to make room: one already gone, else the one idle the
// longest; one with a request waiting goes last.
std::map<int, Client>::iterator room_to_drop(std::map<int, Client>& clients) {
  auto idle = clients.end();
  auto oldest = clients.begin();
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    const Waiting w = waiting(it->first);
    if (w == Waiting::closed) return it;
    if (w == Waiting::nothing &&
        (idle == clients.end() || it->second.last_heard < idle->second.last_heard)) {
      idle = it;
    }
    if (it->second.last_heard < oldest->second.last_heard) oldest = it;
  }
  return idle != clients.end() ? idle : oldest;
}

}  // namespace

void Server::run() {
  std::map<int, Client> clients;  // by descriptor; leaving the map closes it
  for (;;) {
    // A client that says nothing is closed, so clients that only connect
    // cannot hold the socket's places.
    auto now = Clock::now();
    // -1 lets poll() wait without limit, which is right while there is no client with a deadline.
    int wait_ms = -1;
    for (auto it = clients.begin(); it != clients.end();) {
      const auto deadline = it->second.last_heard + limits_.idle_timeout;
      if (deadline <= now) {
        it = clients.erase(it);
        continue;
      }
      // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
      ++it;
    }
    // Slot 0 is the wake-up, slot 1 the listener, and clients follow from 2. The list is built
    // anew each round because clients come and go.
    std::vector<pollfd> fds = {{wake_fd_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    for (const auto& [fd, client] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      logger()->error("Control socket failed: {}", std::strerror(errno));
      break;
    }
    if (fds[0].revents) break;
    // Clients already in are served before newcomers may push them out.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the client has closed its end; errors other than an interruption drop it too.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        clients.erase(fd);
        continue;
      }
      Client& client = clients.at(fd);
      client.last_heard = Clock::now();
      std::string_view got(buf, static_cast<size_t>(n));
      if (client.discarding) {
        // Read, not left unread: closing on unread input would reset the
        // connection and lose the reply sent.
        const size_t end = got.find('\n');
        if (end == std::string_view::npos) continue;
        client.discarding = false;
        got.remove_prefix(end + 1);
      }
      std::string& pending = client.pending;
      pending.append(got);
      // One read may bring part of a request or several, so every complete line is answered in
      // order and the rest waits in `pending`.
      for (;;) {
        const size_t eol = pending.find('\n');
        if (eol != std::string::npos && eol <= MAX_LINE) {
          std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          write_all(fd, answer(line));
        } else if (eol != std::string::npos || pending.size() > MAX_LINE) {
          // Too long means over 65536 bytes. With the newline at 66000 only that line is dropped
          // and the next one is handled; with no newline yet, all input is dropped and
          // `discarding` skips the remainder, so the error is sent once per line.
          write_all(fd, error_reply("request too long").dump() + "\n");
          client.discarding = eol == std::string::npos;
          pending.erase(0, eol == std::string::npos ? pending.size() : eol + 1);
        } else {
          break;
        }
      }
      // The reply took the handler's time: the client's wait starts now.
      client.last_heard = Clock::now();
    }
    // Without a newcomer the next round begins here, with fresh deadlines.
    if (!(fds[1].revents & POLLIN)) continue;
    // Everyone waiting is taken in at once; a client turned away is closed
    // as `fd` goes.
    for (;;) {
      support::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // none left (or out of descriptors: the ones held go first)
      }
      if (!same_user(fd.get())) continue;
      // The limit counts as at least 1, so room_to_drop() is not called with an empty map.
      if (clients.size() >= std::max<size_t>(limits_.max_clients, 1)) {
        clients.erase(room_to_drop(clients));
      }
      timeval tv{2, 0};  // a client that stops reading cannot hold the agent
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // Read before the move below, which empties `fd`.
      const int key = fd.get();
      Client& client = clients[key];
      client.fd = std::move(fd);
      // Without this the time would be the clock's epoch, and the next round could close the
      // client as long idle.
      client.last_heard = Clock::now();
    }
  }
}

// Returns nothing when no agent can be reached, when the reply is late, cut off or too large, or
// when it is not JSON; the caller cannot tell these apart.
std::optional<support::ordered_json> request(const support::DataDir& dir,
                                             const support::ordered_json& req,
                                             double timeout_seconds) {
  const support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un addr{};
  try {
    addr = address_of(socket_path(dir));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // 1.5 becomes 1 s and 500000 µs. The limit applies to each socket call and not to the whole
  // exchange, and 0 would mean no limit.
  timeval tv{
      static_cast<time_t>(timeout_seconds),
      static_cast<suseconds_t>((timeout_seconds - static_cast<long>(timeout_seconds)) * 1e6)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  write_all(fd.get(), req.dump(-1, ' ', true) + "\n");
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buf, static_cast<size_t>(n));
    // Stops at 1 MiB (16 × 64 KiB), so a peer that sends no newline cannot fill the memory.
    if (reply.size() > 16 * MAX_LINE) return std::nullopt;
  }
  // Only the first line counts; bytes after it are ignored.
  return support::parse_json(std::string_view(reply).substr(0, reply.find('\n')));
}

// ---- The requests ----

support::ordered_json handle_request(runtime::Agent& agent, const support::ordered_json& request,
                                     const std::function<void()>& quit,
                                     const DesktopControl& desktop) {
  // Relies on answer() having checked "cmd": on a const object, [] with a missing key is
  // undefined.
  const std::string cmd = request["cmd"].get<std::string>();
  if (cmd == "status") {
    // The desktop's callbacks may be empty, as in a headless run, so each is tested before it is
    // called.
    auto status = agent.status(desktop.tray_registered);
    status["tray_registered"] = desktop.tray_registered && desktop.tray_registered();
    return {{"ok", true}, {"status", std::move(status)}};
  }
  if (cmd == "config") {
    return {{"ok", true}, {"theme", desktop.theme ? desktop.theme() : std::string("auto")}};
  }
  if (cmd == "theme") {
    const auto it = request.find("theme");
    // A missing or non-string theme becomes "" and gets the same error as an unknown name.
    const std::string theme = it != request.end() && it->is_string() ? it->get<std::string>() : "";
    if (theme != "light" && theme != "dark" && theme != "auto") {
      return error_reply("theme must be light, dark or auto");
    }
    if (!desktop.set_theme) return error_reply("the agent runs without a desktop (headless)");
    desktop.set_theme(theme);
    return ok_reply();
  }
  if (cmd == "settings-changed") {
    // Succeeds without a desktop, since then there is nothing to refresh; "open" and its like
    // report an error instead.
    if (desktop.settings_changed) desktop.settings_changed();
    return ok_reply();
  }
  if (cmd == "open" || cmd == "settings" || cmd == "report") {
    const auto& show = cmd == "open"       ? desktop.open
                       : cmd == "settings" ? desktop.settings
                                           : desktop.report;
    if (!show) return error_reply("the agent runs without a desktop (headless)");
    show();
    return ok_reply();
  }
  if (cmd == "pause" || cmd == "resume") {
    // The same call serves both commands, with true for a pause. A false result is reported as an
    // agent not yet ready.
    if (!agent.on_pause(cmd == "pause")) return error_reply("the agent is still starting");
    return ok_reply();
  }
  if (cmd == "folders-changed") {
    const auto it = request.find("folders");
    if (it == request.end() || !it->is_array()) {
      return error_reply("folders-changed needs a list of folders");
    }
    if (it->size() > MAX_WATCHED_FOLDERS) {
      return error_reply("at most " + std::to_string(MAX_WATCHED_FOLDERS) + " folders");
    }
    // The agent hears of the list only after every entry has passed, so ["/home/u/code", "docs"]
    // changes nothing. An empty list is valid and is passed on.
    std::vector<std::filesystem::path> folders;
    for (const auto& f : *it) {
      // A NUL would cut the path short where the system sees it.
      if (!f.is_string() || f.get_ref<const std::string&>().find('\0') != std::string::npos ||
          !std::filesystem::path(f.get<std::string>()).is_absolute()) {
        return error_reply("folders must be absolute paths");
      }
      folders.emplace_back(f.get<std::string>());
    }
    agent.on_folders_changed(folders);
    // The tray's pages show the list too.
    if (desktop.settings_changed) desktop.settings_changed();
    return ok_reply();
  }
  if (cmd == "credentials-changed") {
    agent.credentials_changed();
    return ok_reply();
  }
  if (cmd == "quit") {
    // The reply is written only after this returns, so `quit` should ask for the end and not carry
    // it out here.
    quit();
    return ok_reply();
  }
  return error_reply("unknown request: " + cmd);
}

}  // namespace pemberlux::runtime
