// The UI host process: the GTK module's real popovers, windows, web views and
// folder chooser, driven by the agent over the socket it was started with.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "agent/platform/linux/desktop_loader.h"
#include "agent/platform/linux/ui_host.h"
#include "agent/platform/linux/ui_host_channel.h"
#include "agent/platform/linux/ui_host_wire.h"
#include "agent/platform/linux/xdg_url_opener.h"

namespace pemberlux::platform::linux_desktop {

// The codec's messages, named as such where they are used.
namespace wire = linux_desktop;

namespace {

// The host's log lines go to the agent, which writes them to its own log.
class AgentSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AgentSink(UiHostChannel& channel) : channel_(channel) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    channel_.send(wire::encode(wire::Log{static_cast<int>(msg.level),
                                         std::string(msg.payload.data(), msg.payload.size())}));
  }
  void flush_() override {}

 private:
  UiHostChannel& channel_;
};

class UiHostServer {
 public:
  explicit UiHostServer(support::UniqueFd socket)
      : channel_(std::move(socket), {[this](std::string_view text) { handle(text); },
                                     [this](const std::string&) { agent_gone(); }}) {}

  int run() {
    auto logger =
        std::make_shared<spdlog::logger>("desktop", std::make_shared<AgentSink>(channel_));
    // The agent's logger decides what it keeps.
    logger->set_level(spdlog::level::trace);
    logger_ = logger;
    std::string why;
    // The pages' links open as the agent's buttons do.
    desktop_ = open_gtk_module(logger_, std::make_shared<XdgUrlOpener>(), why);
    if (!desktop_) {
      send(wire::Hello{false, why});
      return 1;
    }
    send(wire::Hello{true, ""});
    if (!gone_) desktop_->main_loop().run();
    // Windows go before the module's loop and display.
    objects_.clear();
    return 0;
  }

 private:
  struct Object {
    std::unique_ptr<Popover> popover;
    std::unique_ptr<Window> window;
    WebView* view = nullptr;
    long shown_generation = 0;
  };

  void agent_gone() {
    gone_ = true;
    if (desktop_) desktop_->main_loop().quit();
  }

  void send(const wire::Event& event) { channel_.send(wire::encode(event)); }

  void serve_view(long id, WebView& view) {
    WebViewHandlers h;
    h.on_message = [this, id](const std::string& body) { send(wire::Message{id, body}); };
    h.on_load_finished = [this, id] { send(wire::Loaded{id}); };
    h.on_load_failed = [this, id](const std::string& error) { send(wire::LoadFailed{id, error}); };
    h.on_navigation_failed = [this, id](const std::string& error) {
      send(wire::NavFailed{id, error});
    };
    view.set_handlers(std::move(h));
  }

  void handle(std::string_view text) {
    // A request this host does not understand is the agent's bug: say so
    // and go on with the rest.
    wire::Request request;
    try {
      request = wire::decode_request(text);
    } catch (const wire::WireError& e) {
      logger_->error("UI host: bad request: {}", e.what());
      return;
    }
    try {
      std::visit([this](const auto& r) { on(r); }, request);
    } catch (const std::exception& e) {
      logger_->error("UI host: bad request {}: {}", wire::name_of(request), e.what());
    }
  }

  Object& object(long id) {
    auto it = objects_.find(id);
    if (it == objects_.end()) throw std::runtime_error("no page " + std::to_string(id));
    return it->second;
  }
  Popover& popover(long id) {
    Object& o = object(id);
    if (!o.popover) throw std::runtime_error("page " + std::to_string(id) + " is no popover");
    return *o.popover;
  }
  Window& window(long id) {
    Object& o = object(id);
    if (!o.window) throw std::runtime_error("page " + std::to_string(id) + " is no window");
    return *o.window;
  }

  void on(const wire::MakePopover& r) {
    Object o;
    o.popover = desktop_->make_popover(r.width, r.height);
    o.view = &o.popover->web_view();
    serve_view(r.id, *o.view);
    // Each answer names the show it follows, so the agent can drop a close
    // that crossed a newer show.
    auto shown = [this, id = r.id] {
      auto it = objects_.find(id);
      return it == objects_.end() ? std::optional<long>() : it->second.shown_generation;
    };
    o.popover->set_on_closed([this, shown, id = r.id] {
      if (auto gen = shown()) send(wire::PopoverClosed{id, *gen});
    });
    o.popover->set_on_painted([this, shown, id = r.id] {
      if (auto gen = shown()) send(wire::Painted{id, *gen});
    });
    objects_[r.id] = std::move(o);
  }
  void on(const wire::MakeWindow& r) {
    Object o;
    o.window =
        desktop_->make_window({r.title, r.width, r.height, r.min_width, r.min_height, r.resizable});
    o.view = &o.window->web_view();
    serve_view(r.id, *o.view);
    o.window->set_on_close([this, id = r.id] { send(wire::WindowClosed{id}); });
    o.window->set_on_painted([this, id = r.id] { send(wire::Painted{id, 0}); });
    objects_[r.id] = std::move(o);
  }
  void on(const wire::Destroy& r) {
    object(r.id);
    objects_.erase(r.id);
  }
  void on(const wire::Load& r) { object(r.id).view->load_html(r.html, r.base); }
  void on(const wire::Eval& r) { object(r.id).view->evaluate_script(r.text); }
  void on(const wire::Show& r) {
    Popover& p = popover(r.id);
    object(r.id).shown_generation = r.gen;
    std::optional<ScreenPoint> near;
    if (r.near) near = ScreenPoint{r.near->x, r.near->y};
    const std::string error = p.show(near);
    if (!error.empty()) send(wire::ShowFailed{r.id, r.gen, error});
  }
  void on(const wire::Close& r) { popover(r.id).close(); }
  void on(const wire::Resize& r) { popover(r.id).set_content_size(r.width, r.height); }
  void on(const wire::Center& r) { window(r.id).center(); }
  void on(const wire::Present& r) { window(r.id).present(); }
  void on(const wire::Hide& r) { window(r.id).hide(); }
  void on(const wire::Choose& r) {
    // From the loop: the chooser waits in a loop of its own, and this
    // channel must be served meanwhile.
    desktop_->main_loop().post([this, r] { choose(r); });
  }

  void choose(const wire::Choose& r) {
    wire::Chosen reply{r.call, std::nullopt, ""};
    try {
      const auto choice = desktop_->folder_chooser()->choose_folder(
          r.prompt, std::chrono::seconds(r.timeout_seconds));
      reply.path = choice.path;
      reply.error = choice.error;
    } catch (const std::exception& e) {
      reply.error = e.what();
    }
    send(reply);
  }

  UiHostChannel channel_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<Desktop> desktop_;
  std::map<long, Object> objects_;
  bool gone_ = false;
};

// The pages are plain documents drawn in software. Left to themselves, GTK
// probes the display's GL visuals and WebKit sets up GPU compositing, both on
// the way to every first window and racing the new web process for the CPU.
// Set before GTK and WebKit start (one thread yet), passed on to the web
// processes; a value the user set wins.
void use_software_rendering() {
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace

int run_ui_host(int fd) {
  // Ends with the agent even when GTK holds the loop; an agent that died
  // before this line left the socket closed, which ends the host too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  use_software_rendering();
  try {
    UiHostServer server{support::UniqueFd(fd)};
    return server.run();
  } catch (const std::exception&) {
    // The agent sees the socket close and says the host ended.
    return 1;
  }
}

}  // namespace pemberlux::platform::linux_desktop
