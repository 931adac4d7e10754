// The agent's side of the UI host: the process, its channel, and the proxies
// the desktop controller holds in place of GTK's windows.
#include "agent/platform/linux/ui_host.h"

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/platform/linux/sni_status_item.h"
#include "agent/platform/linux/ui_host_channel.h"
#include "agent/platform/linux/ui_host_wire.h"
#include "agent/support/memory.h"
#include "agent/support/process.h"

namespace pemberlux::platform::linux_desktop {

// The codec's messages, named as such where they are used.
namespace wire = linux_desktop;

namespace {

// A click on the tray icon while the popover is open first takes its focus
// (which closes it) and then arrives as a click: within this window the
// popover still counts as shown, so the click closes rather than reopens it.
constexpr gint64 FOCUS_CLOSE_GRACE_US = 350'000;
// A host let go has this long to end before it is killed.
constexpr auto EXIT_WAIT = std::chrono::seconds(10);
// Beyond the chooser's own bound: a host that never answers.
constexpr int CHOOSER_SLACK_SECONDS = 30;

// The page a page's event is for.
long page_of(const wire::Event& event) {
  return std::visit(
      [](const auto& m) -> long {
        if constexpr (requires { m.id; }) {
          return m.id;
        } else {
          return 0;
        }
      },
      event);
}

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
    if (live()) send(wire::Destroy{id_});
    desktop_.forget(id_);
  }
  RemotePage(const RemotePage&) = delete;
  RemotePage& operator=(const RemotePage&) = delete;

  // An event from the host of `generation`; 0 for what the agent reports
  // itself.
  void on_event(long generation, const wire::Event& event);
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
  void send(const wire::Request& request) { desktop_.send(request); }
  virtual wire::Request create_message() const = 0;
  virtual void on_page_event(const wire::Event& /*event*/) {}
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
      if (page_.live()) page_.send(wire::Eval{page_.id_, script});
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
  if (page_) send(wire::Load{id_, page_->first, page_->second});
  return "";
}

void RemotePage::load(const std::string& html, const std::filesystem::path& base_dir) {
  const bool was_live = live();
  page_ = {html, base_dir.string()};
  loaded_ = false;
  if (was_live) {
    send(wire::Load{id_, html, page_->second});
    return;
  }
  // ensure() sends the page with the new one.
  const std::string why = ensure();
  if (why.empty()) return;
  // Reported from the loop, as a real view reports a load.
  desktop_.loop_.post([desktop = &desktop_, id = id_, alive = desktop_.alive_, why] {
    if (*alive) desktop->deliver(0, wire::LoadFailed{id, why});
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

void RemotePage::on_event(long generation, const wire::Event& event) {
  if (generation != 0 && generation != generation_) return;
  // Handlers are copied before the call: one may drop this page.
  auto failed = [&](std::function<void(const std::string&)> fn, const std::string& error) {
    if (fn) call_handler("Page failure callback", [&] { fn(error); });
  };
  std::visit(wire::Overloaded{
                 [&](const wire::Message& m) {
                   if (auto fn = handlers_.on_message)
                     call_handler("Page message", [&] { fn(m.text); });
                 },
                 [&](const wire::Loaded&) {
                   loaded_ = true;
                   if (auto fn = handlers_.on_load_finished) call_handler("Page load callback", fn);
                 },
                 [&](const wire::LoadFailed& m) { failed(handlers_.on_load_failed, m.text); },
                 [&](const wire::NavFailed& m) { failed(handlers_.on_navigation_failed, m.text); },
                 [&](const auto&) { on_page_event(event); },
             },
             event);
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
    wire::Show request{id_, ++shown_generation_, std::nullopt};
    if (near) request.near = wire::Point{near->x, near->y};
    shown_at_ = g_get_monotonic_time();
    send(request);
    shown_ = true;
    closed_by_focus_at_ = 0;
    return "";
  }
  void close() override {
    shown_ = false;
    closed_by_focus_at_ = 0;
    if (live()) send(wire::Close{id_});
  }
  void set_content_size(int width, int height) override {
    width_ = width;
    height_ = height;
    if (live()) send(wire::Resize{id_, width, height});
  }
  void set_on_closed(std::function<void()> on_closed) override {
    on_closed_ = std::move(on_closed);
  }

 private:
  wire::Request create_message() const override { return wire::MakePopover{id_, width_, height_}; }
  void on_page_event(const wire::Event& event) override {
    // Only the answer to the latest show counts: an older close crossed it.
    auto latest = [this](long gen) { return gen == shown_generation_ && shown_; };
    std::visit(wire::Overloaded{
                   [&](const wire::Painted& m) {
                     if (!latest(m.gen)) return;
                     logger()->debug("Popover painted, {} ms after the show",
                                     (g_get_monotonic_time() - shown_at_) / 1000);
                   },
                   [&](const wire::PopoverClosed& m) {
                     if (!latest(m.gen)) return;
                     shown_ = false;
                     closed_by_focus_at_ = g_get_monotonic_time();
                     if (on_closed_) call_handler("Popover close callback", on_closed_);
                   },
                   [&](const wire::ShowFailed& m) {
                     if (!latest(m.gen)) return;
                     shown_ = false;
                     logger()->error("Popover could not be shown: {}", m.error);
                   },
                   [](const auto&) {},
               },
               event);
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
    if (ensure().empty()) send(wire::Center{id_});
  }
  void present() override {
    const std::string why = ensure();
    if (!why.empty()) {
      logger()->error("Window \"{}\" could not be shown: the UI host cannot start: {}",
                      layout_.title, why);
      return;
    }
    presented_at_ = g_get_monotonic_time();
    send(wire::Present{id_});
    visible_ = true;
  }
  void hide() override {
    visible_ = false;
    if (live()) send(wire::Hide{id_});
  }
  bool is_visible() const override { return visible_; }
  void set_on_close(std::function<void()> on_close) override { on_close_ = std::move(on_close); }

 private:
  wire::Request create_message() const override {
    return wire::MakeWindow{id_,
                            layout_.title,
                            layout_.width,
                            layout_.height,
                            layout_.min_width,
                            layout_.min_height,
                            layout_.resizable};
  }
  void on_page_event(const wire::Event& event) override {
    std::visit(wire::Overloaded{
                   [&](const wire::WindowClosed&) { closed(); },
                   [&](const wire::Painted&) {
                     if (presented_at_ == 0) return;
                     logger()->debug(
                         "Window \"{}\" painted, {} ms after the request", layout_.title,
                         (g_get_monotonic_time() - std::exchange(presented_at_, 0)) / 1000);
                   },
                   [](const auto&) {},
               },
               event);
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
    desktop_.send(wire::Choose{call, std::string(prompt), static_cast<long>(timeout.count())});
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
  void answered(const wire::Chosen& m) {
    if (m.call != waiting_for_) return;
    result_ = FolderChoice{m.path, m.error};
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

  support::SocketChild child;
  try {
    child = support::start_with_socket({options_.program.string(), UI_HOST_ARGUMENT}, UI_HOST_FD);
  } catch (const std::system_error& e) {
    why = "cannot start the UI host: " + e.code().message();
    return nullptr;
  }
  auto host = std::make_unique<UiHost>();
  host->pid = child.pid;
  host->generation = ++generation_;
  UiHost* h = host.get();
  host->channel = std::make_unique<UiHostChannel>(
      std::move(child.socket),
      UiHostChannel::Handlers{
          [this, h](std::string_view text) { on_message(*h, text); },
          [this, h](const std::string& closed_why) { on_host_closed(*h, closed_why); }});
  host_ = std::move(host);
  options_.logger->debug("UI host started (pid {})", h->pid);
  // Started again after a release: what the last host mapped (GTK, WebKit,
  // the GL driver, fonts) may have left the page cache meanwhile, and
  // faulting it back page by page would hold up the first window. Asked in
  // one go while the host starts; what is still cached costs nothing.
  if (!last_host_files_.empty()) {
    options_.logger->debug("Read ahead {} files of the last UI host",
                           support::read_ahead(last_host_files_));
  }
  return h;
}

void UiHostDesktop::send(const linux_desktop::Request& request) {
  if (host_ && host_->state != UiHost::State::ended) host_->channel->send(wire::encode(request));
}

void UiHostDesktop::on_message(UiHost& host, std::string_view text) {
  wire::Event event;
  try {
    event = wire::decode_event(text);
  } catch (const wire::WireError& e) {
    options_.logger->error("The UI host sent what the agent cannot read: {}", e.what());
    return;
  }
  std::visit(
      wire::Overloaded{
          [&](const wire::Hello& m) {
            if (m.ok) {
              host.state = UiHost::State::ready;
            } else {
              host.error = m.error.empty() ? "the UI host cannot open the display" : m.error;
              if (!starting_) {
                options_.logger->error("The UI host cannot show windows: {}", host.error);
              }
            }
          },
          [&](const wire::Log& m) {
            options_.logger->log(
                static_cast<spdlog::level::level_enum>(
                    std::clamp(m.level, int(spdlog::level::trace), int(spdlog::level::critical))),
                "{}", m.text);
          },
          // Straight away: the chooser waits in a loop of its own for this.
          [&](const wire::Chosen& m) { static_cast<RemoteFolderChooser&>(*chooser_).answered(m); },
          // Pages hear from the loop, never from inside the channel's callback
          // (a handler may open the chooser, which waits on this channel).
          [&](const auto&) {
            if (host.generation != generation_) return;
            loop_.post([this, alive = alive_, generation = host.generation, event] {
              if (*alive) deliver(generation, event);
            });
          },
      },
      event);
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
    if (*alive) lose_pages(generation, text);
  });
}

void UiHostDesktop::deliver(long generation, const linux_desktop::Event& event) {
  auto it = pages_.find(page_of(event));
  if (it != pages_.end()) it->second->on_event(generation, event);
}

void UiHostDesktop::lose_pages(long generation, const std::string& why) {
  std::vector<long> ids;
  for (const auto& [id, page] : pages_) ids.push_back(id);
  // A handler may drop other pages: look each up again.
  for (long id : ids) {
    auto it = pages_.find(id);
    if (it != pages_.end()) it->second->host_lost(generation, why);
  }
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
    last_host_files_ = support::mapped_files(host_->pid);
    host_->state = UiHost::State::ended;
    host_->channel->close();
    reap(host_->pid);
    options_.logger->debug("UI host ended (pid {}): no page left", host_->pid);
  }
  host_.reset();
}

}  // namespace pemberlux::platform::linux_desktop
