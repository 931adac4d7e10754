// The agent's side of the UI host: the process, its channel, and the proxies
// the desktop controller holds in place of GTK's windows.
#include "agent/platform/linux/ui_host.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/platform/linux/sni_status_item.h"
#include "agent/platform/linux/ui_host_channel.h"
#include "agent/support/process.h"

namespace pemberlux::platform::linux_desktop {

using json = nlohmann::json;

namespace {

// A click on the tray icon while the popover is open first takes its focus
// (which closes it) and then arrives as a click: within this window the
// popover still counts as shown, so the click closes rather than reopens it.
constexpr gint64 FOCUS_CLOSE_GRACE_US = 350'000;
// A host let go has this long to end before it is killed.
constexpr auto EXIT_WAIT = std::chrono::seconds(10);
// Beyond the chooser's own bound: a host that never answers.
constexpr int CHOOSER_SLACK_SECONDS = 30;

// Waits for a host that was let go, on a thread of its own, so it leaves no
// zombie and never holds the loop; one that does not end is killed.
void reap(pid_t pid) {
  std::thread([pid] { support::reap_child(pid, EXIT_WAIT); }).detach();
}

// How a host that closed its end ended, when it has ended within a moment
// (a process closes its descriptors just before it becomes a zombie).
std::optional<std::string> collect_exit(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return support::exit_text(status);
    if (r < 0 && errno != EINTR) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace

// ---- The process ----

class UiHost {
 public:
  enum class State { starting, ready, ended };
  pid_t pid = 0;
  long generation = 0;
  State state = State::starting;
  std::string error;  // why it could not open the display
  std::unique_ptr<UiHostChannel> channel;
};

// ---- Pages ----

// What a popover and a window share: one page in the host, made there on
// first use and again in a new host after the old one died.
class RemotePage {
 public:
  explicit RemotePage(UiHostDesktop& desktop) : desktop_(desktop), id_(++desktop.next_id_) {
    desktop_.pages_[id_] = this;
  }
  virtual ~RemotePage() {
    *alive_ = false;
    if (live()) send({{"op", "destroy"}});
    desktop_.forget(id_);
  }
  RemotePage(const RemotePage&) = delete;
  RemotePage& operator=(const RemotePage&) = delete;

  void on_event(const json& m);
  void host_lost(long generation, const std::string& error);

 protected:
  const std::shared_ptr<spdlog::logger>& logger() const { return desktop_.options_.logger; }
  // Whether the page exists in the running host.
  bool live() const {
    return generation_ != 0 && generation_ == desktop_.generation_ && desktop_.host_ &&
           desktop_.host_->state != UiHost::State::ended;
  }
  // Makes the page in the running host (starting one) unless it is there;
  // why not, or "".
  std::string ensure();
  void send(json m) {
    m["id"] = id_;
    desktop_.send(m);
  }
  virtual json create_message() const = 0;
  virtual void on_page_event(const std::string& /*event*/, const json& /*m*/) {}
  // The host went: forget being shown; true when the page was on screen.
  virtual bool hide_after_loss() = 0;
  virtual void on_lost_while_shown() {}

  class View final : public WebView {
   public:
    explicit View(RemotePage& page) : page_(page) {}
    void set_handlers(WebViewHandlers handlers) override { page_.handlers_ = std::move(handlers); }
    void load_html(const std::string& html, const std::filesystem::path& base_dir) override {
      page_.load(html, base_dir);
    }
    void evaluate_script(const std::string& script) override {
      // A page that is gone takes no pushes: it is loaded again when shown.
      if (page_.live()) page_.send({{"op", "eval"}, {"script", script}});
    }

   private:
    RemotePage& page_;
  };

  void load(const std::string& html, const std::filesystem::path& base_dir);
  template <class Fn>
  void call_handler(const char* what, const Fn& fn);

  UiHostDesktop& desktop_;
  const long id_;
  long generation_ = 0;
  View view_{*this};
  WebViewHandlers handlers_;
  std::optional<std::pair<std::string, std::string>> page_;  // html, base folder
  bool loaded_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::string RemotePage::ensure() {
  if (live()) return "";
  std::string why;
  if (!desktop_.ensure_host(why)) return why;
  generation_ = desktop_.generation_;
  loaded_ = false;
  send(create_message());
  if (page_) send({{"op", "load"}, {"html", page_->first}, {"base", page_->second}});
  return "";
}

void RemotePage::load(const std::string& html, const std::filesystem::path& base_dir) {
  const bool was_live = live();
  page_ = {html, base_dir.string()};
  loaded_ = false;
  if (was_live) {
    send({{"op", "load"}, {"html", html}, {"base", page_->second}});
    return;
  }
  // ensure() sends the page with the new one.
  const std::string why = ensure();
  if (why.empty()) return;
  // Reported from the loop, as a real view reports a load.
  desktop_.loop_.post([desktop = &desktop_, id = id_, alive = desktop_.alive_, why] {
    if (*alive) desktop->deliver({{"ev", "load_failed"}, {"id", id}, {"error", why}});
  });
}

template <class Fn>
void RemotePage::call_handler(const char* what, const Fn& fn) {
  // As a real view: a handler's failure is logged, never the loop's end.
  try {
    fn();
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", what, e.what());
  }
}

void RemotePage::on_event(const json& m) {
  const std::string event = m.value("ev", "");
  // Failures the agent itself reports carry no host.
  if (m.contains("_gen") && m["_gen"].get<long>() != generation_) return;
  // Handlers are copied before the call: one may drop this page.
  if (event == "message") {
    const std::string body = m.value("body", "");
    if (auto fn = handlers_.on_message) call_handler("Page message", [&] { fn(body); });
  } else if (event == "loaded") {
    loaded_ = true;
    if (auto fn = handlers_.on_load_finished) call_handler("Page load callback", fn);
  } else if (event == "load_failed" || event == "nav_failed") {
    const std::string error = m.value("error", "");
    auto fn = event == "load_failed" ? handlers_.on_load_failed : handlers_.on_navigation_failed;
    if (fn) call_handler("Page failure callback", [&] { fn(error); });
  } else {
    on_page_event(event, m);
  }
}

void RemotePage::host_lost(long generation, const std::string& error) {
  if (generation_ != generation) return;
  generation_ = 0;
  const bool shown = hide_after_loss();
  if (!page_) return;
  const bool had_loaded = std::exchange(loaded_, false);
  const std::string text = "the UI host process ended (" + error + ")";
  const auto alive = alive_;
  auto fn = had_loaded ? handlers_.on_navigation_failed : handlers_.on_load_failed;
  if (fn) call_handler("Page failure callback", [&] { fn(text); });
  if (*alive && shown) on_lost_while_shown();
}

class RemotePopover final : public Popover, public RemotePage {
 public:
  RemotePopover(UiHostDesktop& desktop, int width, int height)
      : RemotePage(desktop), width_(width), height_(height) {
    ensure();
  }

  WebView& web_view() override { return view_; }
  bool is_shown() const override {
    if (shown_) return true;
    return closed_by_focus_at_ != 0 &&
           g_get_monotonic_time() - closed_by_focus_at_ < FOCUS_CLOSE_GRACE_US;
  }
  std::string show(std::optional<ScreenPoint> near) override {
    const std::string why = ensure();
    if (!why.empty()) return "the UI host cannot start: " + why;
    json m = {{"op", "show"}, {"gen", ++shown_generation_}};
    if (near) {
      m["x"] = near->x;
      m["y"] = near->y;
    }
    shown_at_ = g_get_monotonic_time();
    send(m);
    shown_ = true;
    closed_by_focus_at_ = 0;
    return "";
  }
  void close() override {
    shown_ = false;
    closed_by_focus_at_ = 0;
    if (live()) send({{"op", "close"}});
  }
  void set_content_size(int width, int height) override {
    width_ = width;
    height_ = height;
    if (live()) send({{"op", "size"}, {"width", width}, {"height", height}});
  }
  void set_on_closed(std::function<void()> on_closed) override {
    on_closed_ = std::move(on_closed);
  }

 private:
  json create_message() const override {
    return {{"op", "popover"}, {"width", width_}, {"height", height_}};
  }
  void on_page_event(const std::string& event, const json& m) override {
    // Only the answer to the latest show counts: an older close crossed it.
    if (m.value("gen", 0L) != shown_generation_ || !shown_) return;
    if (event == "painted") {
      logger()->debug("Popover painted, {} ms after the show",
                      (g_get_monotonic_time() - shown_at_) / 1000);
    } else if (event == "closed") {
      shown_ = false;
      closed_by_focus_at_ = g_get_monotonic_time();
      if (on_closed_) call_handler("Popover close callback", on_closed_);
    } else if (event == "show_failed") {
      shown_ = false;
      logger()->error("Popover could not be shown: {}", m.value("error", ""));
    }
  }
  bool hide_after_loss() override {
    closed_by_focus_at_ = 0;
    return std::exchange(shown_, false);
  }

  int width_, height_;
  bool shown_ = false;
  long shown_generation_ = 0;
  gint64 shown_at_ = 0;
  gint64 closed_by_focus_at_ = 0;
  std::function<void()> on_closed_;
};

class RemoteWindow final : public Window, public RemotePage {
 public:
  RemoteWindow(UiHostDesktop& desktop, WindowLayout layout)
      : RemotePage(desktop), layout_(std::move(layout)) {
    ensure();
  }

  WebView& web_view() override { return view_; }
  void center() override {
    if (ensure().empty()) send({{"op", "center"}});
  }
  void present() override {
    const std::string why = ensure();
    if (!why.empty()) {
      logger()->error("Window \"{}\" could not be shown: the UI host cannot start: {}",
                      layout_.title, why);
      return;
    }
    presented_at_ = g_get_monotonic_time();
    send({{"op", "present"}});
    visible_ = true;
  }
  void hide() override {
    visible_ = false;
    if (live()) send({{"op", "hide"}});
  }
  bool is_visible() const override { return visible_; }
  void set_on_close(std::function<void()> on_close) override { on_close_ = std::move(on_close); }

 private:
  json create_message() const override {
    return {{"op", "window"},
            {"title", layout_.title},
            {"width", layout_.width},
            {"height", layout_.height},
            {"min_width", layout_.min_width},
            {"min_height", layout_.min_height},
            {"resizable", layout_.resizable}};
  }
  void on_page_event(const std::string& event, const json&) override {
    if (event == "window_closed") {
      closed();
    } else if (event == "painted" && presented_at_ != 0) {
      logger()->debug("Window \"{}\" painted, {} ms after the request", layout_.title,
                      (g_get_monotonic_time() - std::exchange(presented_at_, 0)) / 1000);
    }
  }
  bool hide_after_loss() override { return std::exchange(visible_, false); }
  // A window that vanished with its host counts as closed, so nobody waits
  // on it (the first-run window then cancels, as its close button does).
  void on_lost_while_shown() override { closed(); }
  void closed() {
    visible_ = false;
    if (on_close_) {
      // A copy: the handler may drop the window's handler.
      auto on_close = on_close_;
      call_handler("Window close callback", on_close);
    }
  }

  WindowLayout layout_;
  bool visible_ = false;
  gint64 presented_at_ = 0;
  std::function<void()> on_close_;
};

// ---- Folder chooser ----

class RemoteFolderChooser final : public FolderChooser {
 public:
  explicit RemoteFolderChooser(UiHostDesktop& desktop) : desktop_(desktop) {}

  FolderChoice choose_folder(std::string_view prompt, std::chrono::seconds timeout) override {
    FolderChoice choice;
    std::string why;
    UiHost* host = desktop_.ensure_host(why);
    if (!host) {
      choice.error = "the UI host cannot start: " + why;
      return choice;
    }
    ++desktop_.choosing_;
    const long call = ++calls_;
    const long generation = host->generation;
    result_.reset();
    waiting_for_ = call;
    desktop_.send({{"op", "choose"},
                   {"call", call},
                   {"prompt", std::string(prompt)},
                   {"timeout", static_cast<long>(timeout.count())}});
    // The loop goes on meanwhile (tray, signals, the host's messages), as
    // it does under GTK's own modal chooser.
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    nested_ = nested;
    struct Guard {
      GMainLoop* loop;
      bool fired = false;
    } guard{nested};
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(timeout.count() + CHOOSER_SLACK_SECONDS),
        [](gpointer g) -> gboolean {
          auto* guard = static_cast<Guard*>(g);
          guard->fired = true;
          g_main_loop_quit(guard->loop);
          return G_SOURCE_REMOVE;
        },
        &guard);
    auto host_gone = [&] {
      return !desktop_.host_ || desktop_.host_->generation != generation ||
             desktop_.host_->state == UiHost::State::ended;
    };
    while (!result_ && !guard.fired && !host_gone()) g_main_loop_run(nested);
    if (!guard.fired) g_source_remove(timer);
    nested_ = nullptr;
    g_main_loop_unref(nested);
    waiting_for_ = 0;

    if (result_) {
      choice = std::move(*result_);
    } else if (guard.fired) {
      choice.error = "the folder chooser did not answer";
    } else {
      choice.error = "the UI host process ended";
    }
    result_.reset();
    --desktop_.choosing_;
    desktop_.loop_.post([desktop = &desktop_, alive = desktop_.alive_] {
      if (*alive) desktop->release_if_unused();
    });
    return choice;
  }

  // The host's answer (main thread, from the channel).
  void answered(const json& m) {
    if (m.value("call", 0L) != waiting_for_) return;
    FolderChoice choice;
    if (m.contains("path") && m["path"].is_string()) choice.path = m["path"].get<std::string>();
    choice.error = m.value("error", "");
    result_ = std::move(choice);
    if (nested_) g_main_loop_quit(nested_);
  }
  void host_ended() {
    if (nested_) g_main_loop_quit(nested_);
  }

 private:
  UiHostDesktop& desktop_;
  long calls_ = 0;
  long waiting_for_ = 0;
  std::optional<FolderChoice> result_;
  GMainLoop* nested_ = nullptr;
};

// ---- Desktop ----

UiHostDesktop::UiHostDesktop(Options options)
    : options_(std::move(options)), chooser_(std::make_shared<RemoteFolderChooser>(*this)) {}

UiHostDesktop::~UiHostDesktop() {
  *alive_ = false;
  if (host_ && host_->state != UiHost::State::ended) {
    host_->channel->close();
    reap(host_->pid);
  }
}

bool UiHostDesktop::start(std::string& why) {
  starting_ = true;
  UiHost* host = ensure_host(why);
  if (host) {
    host->channel->serve_until([host] { return host->state != UiHost::State::starting; },
                               options_.start_timeout);
  }
  starting_ = false;
  if (host && host->state == UiHost::State::ready) return true;
  if (host) {
    why = !host->error.empty()                  ? host->error
          : host->state == UiHost::State::ended ? "the UI host process ended at start"
                                                : "the UI host did not answer at start";
    if (host->state != UiHost::State::ended) {
      host->state = UiHost::State::ended;
      host->channel->close();
      reap(host->pid);
    }
  }
  host_.reset();
  return false;
}

void UiHostDesktop::launch() {
  std::string why;
  if (!ensure_host(why)) options_.logger->error("The UI host cannot start: {}", why);
}

pid_t UiHostDesktop::host_pid() const {
  return host_ && host_->state != UiHost::State::ended ? host_->pid : 0;
}

std::unique_ptr<StatusItem> UiHostDesktop::make_status_item() {
  return std::make_unique<SniStatusItem>(options_.logger);
}

std::unique_ptr<Popover> UiHostDesktop::make_popover(int width, int height) {
  return std::make_unique<RemotePopover>(*this, width, height);
}

std::unique_ptr<Window> UiHostDesktop::make_window(const WindowLayout& layout) {
  return std::make_unique<RemoteWindow>(*this, layout);
}

UiHost* UiHostDesktop::ensure_host(std::string& why) {
  if (host_ && host_->state != UiHost::State::ended) return host_.get();
  host_.reset();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    why = std::string("no socket for the UI host: ") + std::strerror(errno);
    return nullptr;
  }
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::string program = options_.program.string();
  std::string argument = UI_HOST_ARGUMENT;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("cannot start the UI host: ") + std::strerror(errno);
    ::close(sv[0]);
    ::close(sv[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The agent blocks its stop signals for its own reader; the host takes
    // them as any program does, and ends with the agent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (sv[1] == UI_HOST_FD) {
      ::fcntl(sv[1], F_SETFD, 0);
    } else if (::dup2(sv[1], UI_HOST_FD) < 0) {
      ::_exit(127);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(sv[1]);

  auto host = std::make_unique<UiHost>();
  host->pid = pid;
  host->generation = ++generation_;
  UiHost* h = host.get();
  host->channel = std::make_unique<UiHostChannel>(
      sv[0], UiHostChannel::Handlers{
                 [this, h](const json& m) { on_message(*h, m); },
                 [this, h](const std::string& closed_why) { on_host_closed(*h, closed_why); }});
  host_ = std::move(host);
  options_.logger->debug("UI host started (pid {})", pid);
  return h;
}

void UiHostDesktop::send(const json& message) {
  if (host_ && host_->state != UiHost::State::ended) host_->channel->send(message);
}

void UiHostDesktop::on_message(UiHost& host, const json& m) {
  const std::string event = m.value("ev", "");
  if (event == "hello") {
    if (m.value("ok", false)) {
      host.state = UiHost::State::ready;
    } else {
      host.error = m.value("error", std::string("the UI host cannot open the display"));
      if (!starting_) options_.logger->error("The UI host cannot show windows: {}", host.error);
    }
  } else if (event == "log") {
    const int level = m.value("level", int(spdlog::level::info));
    options_.logger->log(static_cast<spdlog::level::level_enum>(std::clamp(
                             level, int(spdlog::level::trace), int(spdlog::level::critical))),
                         "{}", m.value("text", ""));
  } else if (event == "chosen") {
    // Straight away: the chooser waits in a loop of its own for this.
    static_cast<RemoteFolderChooser&>(*chooser_).answered(m);
  } else if (host.generation == generation_) {
    // Pages hear from the loop, never from inside the channel's callback
    // (a handler may open the chooser, which waits on this channel).
    json event_message = m;
    event_message["_gen"] = host.generation;
    loop_.post([this, alive = alive_, event_message] {
      if (*alive) deliver(event_message);
    });
  }
}

void UiHostDesktop::on_host_closed(UiHost& host, const std::string& why) {
  if (host.state == UiHost::State::ended) return;
  const bool at_start = starting_;
  host.state = UiHost::State::ended;
  const auto exit = collect_exit(host.pid);
  if (!exit) reap(host.pid);
  if (at_start) {
    if (host.error.empty()) host.error = "the UI host ended at start (" + why + ")";
    return;
  }
  const std::string text = why + (exit && !exit->empty() ? ", " + *exit : "");
  options_.logger->error("The UI host process (pid {}) ended unexpectedly: {}", host.pid, text);
  static_cast<RemoteFolderChooser&>(*chooser_).host_ended();
  loop_.post([this, alive = alive_, generation = host.generation, text] {
    if (*alive) deliver(json{{"ev", "host_lost"}, {"generation", generation}, {"error", text}});
  });
}

void UiHostDesktop::deliver(const json& m) {
  if (m.value("ev", "") == "host_lost") {
    std::vector<long> ids;
    for (const auto& [id, page] : pages_) ids.push_back(id);
    // A handler may drop other pages: look each up again.
    for (long id : ids) {
      auto it = pages_.find(id);
      if (it != pages_.end())
        it->second->host_lost(m["generation"].get<long>(), m.value("error", ""));
    }
    return;
  }
  auto it = pages_.find(m.value("id", 0L));
  if (it != pages_.end()) it->second->on_event(m);
}

void UiHostDesktop::forget(long id) {
  pages_.erase(id);
  if (!pages_.empty()) return;
  loop_.post([this, alive = alive_] {
    if (*alive) release_if_unused();
  });
}

void UiHostDesktop::release_if_unused() {
  if (!pages_.empty() || choosing_ > 0 || !host_) return;
  if (host_->state != UiHost::State::ended) {
    host_->state = UiHost::State::ended;
    host_->channel->close();
    reap(host_->pid);
    options_.logger->debug("UI host ended (pid {}): no page left", host_->pid);
  }
  host_.reset();
}

}  // namespace pemberlux::platform::linux_desktop
