// The UI host process: the GTK module's real popovers, windows, web views and
// folder chooser, driven by the agent over the socket it was started with.
#include <signal.h>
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

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "agent/platform/linux/desktop_loader.h"
#include "agent/platform/linux/ui_host.h"
#include "agent/platform/linux/ui_host_channel.h"
#include "agent/platform/linux/xdg_url_opener.h"

namespace pemberlux::platform::linux_desktop {

using json = nlohmann::json;

namespace {

// The host's log lines go to the agent, which writes them to its own log.
class AgentSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AgentSink(UiHostChannel& channel) : channel_(channel) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    channel_.send({{"ev", "log"},
                   {"level", static_cast<int>(msg.level)},
                   {"text", std::string(msg.payload.data(), msg.payload.size())}});
  }
  void flush_() override {}

 private:
  UiHostChannel& channel_;
};

class UiHostServer {
 public:
  explicit UiHostServer(int fd)
      : channel_(fd, {[this](const json& m) { handle(m); },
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
      channel_.send({{"ev", "hello"}, {"ok", false}, {"error", why}});
      return 1;
    }
    channel_.send({{"ev", "hello"}, {"ok", true}});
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

  void send(long id, json m) {
    m["id"] = id;
    channel_.send(m);
  }

  void serve_view(long id, WebView& view) {
    WebViewHandlers h;
    h.on_message = [this, id](const std::string& body) {
      send(id, {{"ev", "message"}, {"body", body}});
    };
    h.on_load_finished = [this, id] { send(id, {{"ev", "loaded"}}); };
    h.on_load_failed = [this, id](const std::string& error) {
      send(id, {{"ev", "load_failed"}, {"error", error}});
    };
    h.on_navigation_failed = [this, id](const std::string& error) {
      send(id, {{"ev", "nav_failed"}, {"error", error}});
    };
    view.set_handlers(std::move(h));
  }

  void handle(const json& m) {
    try {
      dispatch(m);
    } catch (const std::exception& e) {
      // A request this host does not understand is the agent's bug: say so
      // and go on with the rest.
      logger_->error("UI host: bad request {}: {}", m.value("op", std::string("?")), e.what());
    }
  }

  void dispatch(const json& m) {
    const std::string op = m.at("op").get<std::string>();
    if (op == "choose") {
      // From the loop: the chooser waits in a loop of its own, and this
      // channel must be served meanwhile.
      desktop_->main_loop().post([this, m] { choose(m); });
      return;
    }
    const long id = m.at("id").get<long>();
    if (op == "popover") {
      Object o;
      o.popover = desktop_->make_popover(m.at("width").get<int>(), m.at("height").get<int>());
      o.view = &o.popover->web_view();
      serve_view(id, *o.view);
      // Each answer names the show it follows, so the agent can drop a
      // close that crossed a newer show.
      auto tell = [this, id](const char* event) {
        return [this, id, event] {
          auto it = objects_.find(id);
          if (it != objects_.end()) {
            send(id, {{"ev", event}, {"gen", it->second.shown_generation}});
          }
        };
      };
      o.popover->set_on_closed(tell("closed"));
      o.popover->set_on_painted(tell("painted"));
      objects_[id] = std::move(o);
      return;
    }
    if (op == "window") {
      WindowLayout layout;
      layout.title = m.at("title").get<std::string>();
      layout.width = m.at("width").get<int>();
      layout.height = m.at("height").get<int>();
      layout.min_width = m.at("min_width").get<int>();
      layout.min_height = m.at("min_height").get<int>();
      layout.resizable = m.at("resizable").get<bool>();
      Object o;
      o.window = desktop_->make_window(layout);
      o.view = &o.window->web_view();
      serve_view(id, *o.view);
      o.window->set_on_close([this, id] { send(id, {{"ev", "window_closed"}}); });
      o.window->set_on_painted([this, id] { send(id, {{"ev", "painted"}}); });
      objects_[id] = std::move(o);
      return;
    }
    auto it = objects_.find(id);
    if (it == objects_.end()) throw std::runtime_error("no page " + std::to_string(id));
    Object& o = it->second;
    if (op == "destroy") {
      objects_.erase(it);
    } else if (op == "load") {
      o.view->load_html(m.at("html").get<std::string>(), m.at("base").get<std::string>());
    } else if (op == "eval") {
      o.view->evaluate_script(m.at("script").get<std::string>());
    } else if (op == "show" && o.popover) {
      o.shown_generation = m.at("gen").get<long>();
      std::optional<ScreenPoint> near;
      if (m.contains("x")) near = ScreenPoint{m.at("x").get<int>(), m.at("y").get<int>()};
      const std::string error = o.popover->show(near);
      if (!error.empty()) {
        send(id, {{"ev", "show_failed"}, {"gen", o.shown_generation}, {"error", error}});
      }
    } else if (op == "close" && o.popover) {
      o.popover->close();
    } else if (op == "size" && o.popover) {
      o.popover->set_content_size(m.at("width").get<int>(), m.at("height").get<int>());
    } else if (op == "center" && o.window) {
      o.window->center();
    } else if (op == "present" && o.window) {
      o.window->present();
    } else if (op == "hide" && o.window) {
      o.window->hide();
    } else {
      throw std::runtime_error("unknown request");
    }
  }

  void choose(const json& m) {
    json reply = {{"ev", "chosen"}, {"call", m.value("call", 0L)}};
    try {
      const auto choice = desktop_->folder_chooser()->choose_folder(
          m.at("prompt").get<std::string>(), std::chrono::seconds(m.at("timeout").get<long>()));
      reply["path"] = choice.path ? json(*choice.path) : json(nullptr);
      reply["error"] = choice.error;
    } catch (const std::exception& e) {
      reply["path"] = nullptr;
      reply["error"] = e.what();
    }
    channel_.send(reply);
  }

  UiHostChannel channel_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<Desktop> desktop_;
  std::map<long, Object> objects_;
  bool gone_ = false;
};

}  // namespace

int run_ui_host(int fd) {
  // The agent started this process with these; set again in case it was
  // started some other way.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  try {
    UiHostServer server(fd);
    return server.run();
  } catch (const std::exception&) {
    // The agent sees the socket close and says the host ended.
    return 1;
  }
}

}  // namespace pemberlux::platform::linux_desktop
