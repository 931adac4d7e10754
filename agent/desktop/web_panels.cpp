#include "agent/desktop/web_panels.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/support/log.h"
#include "agent/support/package.h"

namespace pemberlux::desktop {

namespace {

constexpr auto logger = support::unit_logger<"menubar">;
constexpr auto onboarding_logger = support::unit_logger<"onboarding">;

std::string call(std::string_view function, const std::string& arguments) {
  std::string fn(function);
  return "window." + fn + " && window." + fn + "(" + arguments + ")";
}

}  // namespace

std::filesystem::path default_resource_dir() {
  if (auto dir = support::packaged_resource_dir()) return *dir;
  return std::filesystem::path(PEMBERLUX_SOURCE_ROOT) / "agent" / "desktop" / "pages";
}

std::string script_json(const support::ordered_json& value) {
  return value.dump(-1, ' ', true, support::ordered_json::error_handler_t::replace);
}

std::string update_call(const support::ordered_json& state) {
  return call("dwUpdate", script_json(state));
}

std::string init_call(const support::ordered_json& init) {
  return call("dwInit", script_json(init));
}

std::string email_result_call(bool ok, std::string_view error) {
  return call("dwEmailResult", script_json(ok) + ", " + script_json(std::string(error)));
}

std::string folder_added_call(std::string_view path) {
  return call("dwFolderAdded", script_json(std::string(path)));
}

OnboardingMessage parse_onboarding_message(std::string_view body) {
  OnboardingMessage m;
  auto parsed = support::parse_json(body);
  if (!parsed || !parsed->is_object()) {
    m.action = std::string(body);
    return m;
  }
  if (auto it = parsed->find("action"); it != parsed->end()) {
    // A non-text action is rendered as its JSON text, as any body would be.
    m.action = it->is_string() ? it->get<std::string>() : it->dump();
    parsed->erase(it);
  }
  m.data = std::move(*parsed);
  return m;
}

void MessageHandler::receive(const std::string& body) const {
  logger()->debug("Panel action: {}", body);
  if (callback_) callback_(body);
}

namespace detail {

std::filesystem::path resource(const std::filesystem::path& resources, std::string_view relative) {
  return resources / relative;
}

bool load_page(platform::WebView& view, const std::filesystem::path& resources,
               std::string_view page, PageLog log) {
  const auto path = resource(resources, page);
  std::error_code ec;
  std::string html;
  bool found = std::filesystem::is_regular_file(path, ec);
  if (found) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    found = static_cast<bool>(in);
    html = text.str();
  }
  if (!found) {
    (log == PageLog::onboarding ? onboarding_logger() : logger())
        ->error("{} not found at {}", page, path.string());
    return false;
  }
  view.load_html(html, path.parent_path());
  if (log == PageLog::panel) {
    logger()->debug("Panel HTML loaded from {} ({} bytes)", path.string(), html.size());
  } else if (log == PageLog::onboarding) {
    onboarding_logger()->debug("Onboarding HTML loaded ({} bytes)", html.size());
  }
  return true;
}

Panel::Panel(platform::Popover& popover, const std::filesystem::path& resources,
             std::shared_ptr<const MessageHandler> receiver, std::function<void()> on_loaded)
    : popover_(popover) {
  platform::WebViewHandlers h;
  h.on_message = [receiver](const std::string& body) { receiver->receive(body); };
  h.on_load_finished = [cb = std::move(on_loaded)] {
    if (cb) cb();
  };
  h.on_navigation_failed = [](const std::string& error) {
    logger()->error("Panel navigation failed: {}", error);
  };
  h.on_load_failed = [](const std::string& error) {
    logger()->error("Panel load failed: {}", error);
  };
  popover_.web_view().set_handlers(std::move(h));
  load_page(popover_.web_view(), resources, PANEL_PAGE, PageLog::panel);
}

void Panel::update(const support::ordered_json& state) {
  popover_.web_view().evaluate_script(update_call(state));
}

}  // namespace detail

SettingsWindow::SettingsWindow(platform::Desktop& desktop, std::filesystem::path resources,
                               std::shared_ptr<const MessageHandler> receiver)
    : window_(desktop.make_window({std::string(SETTINGS_TITLE), SETTINGS_WIDTH, SETTINGS_HEIGHT,
                                   SETTINGS_MIN_WIDTH, SETTINGS_MIN_HEIGHT})),
      resources_(std::move(resources)) {
  platform::WebViewHandlers h;
  h.on_message = [receiver](const std::string& body) { receiver->receive(body); };
  window_->web_view().set_handlers(std::move(h));
}

void SettingsWindow::load_html() {
  if (loaded_) return;
  loaded_ =
      detail::load_page(window_->web_view(), resources_, SETTINGS_PAGE, detail::PageLog::settings);
}

void SettingsWindow::show() {
  load_html();
  window_->center();
  window_->present();
}

void SettingsWindow::update(const support::ordered_json& state) {
  window_->web_view().evaluate_script(update_call(state));
}

}  // namespace pemberlux::desktop
