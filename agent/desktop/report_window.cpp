#include "agent/desktop/report_window.h"

#include <exception>
#include <sstream>

#include "agent/desktop/web_panels.h"
#include "agent/support/atomic_file.h"
#include "agent/support/log.h"
#include "agent/tracking/report_data.h"

namespace pemberlux::desktop {

namespace {

constexpr auto logger = support::unit_logger<"menubar">;

// "FROM:TO" after `prefix`, as two real dates with FROM on or before TO.
std::optional<tracking::Range> range_of(std::string_view action, std::string_view prefix) {
  if (!action.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = action.substr(prefix.size());
  if (rest.size() != 21 || rest[10] != ':') return std::nullopt;
  const auto first = tracking::parse_date(rest.substr(0, 10));
  const auto last = tracking::parse_date(rest.substr(11));
  if (!first || !last) return std::nullopt;
  const tracking::Range range{*first, *last};
  if (range.days() < 1 || range.days() > 3660) return std::nullopt;
  return range;
}

}  // namespace

ReportWindow::ReportWindow(platform::Desktop& desktop, std::filesystem::path resources,
                           Services services)
    : desktop_(desktop),
      window_(desktop.make_window({std::string(REPORT_TITLE), REPORT_WIDTH, REPORT_HEIGHT,
                                   REPORT_MIN_WIDTH, REPORT_MIN_HEIGHT})),
      resources_(std::move(resources)),
      services_(std::move(services)) {
  platform::WebViewHandlers h;
  h.on_message = [this](const std::string& body) {
    logger()->debug("Report action: {}", body);
    handle_action(body);
  };
  window_->web_view().set_handlers(std::move(h));
}

void ReportWindow::show() {
  if (!loaded_) {
    loaded_ =
        detail::load_page(window_->web_view(), resources_, REPORT_PAGE, detail::PageLog::settings);
  }
  window_->center();
  window_->present();
}

void ReportWindow::push(support::ordered_json state) {
  state["theme"] = services_.theme ? services_.theme() : std::string("auto");
  window_->web_view().evaluate_script(update_call(state));
}

void ReportWindow::theme_changed() {
  if (loaded_) push(support::ordered_json::object());
}

void ReportWindow::handle_action(const std::string& action) {
  const auto today = tracking::local_date(services_.clock->now());
  std::optional<tracking::Range> range;
  if (action == "report:ready") {
    range = tracking::Range{
        tracking::Date(std::chrono::sys_days(today) - std::chrono::days(REPORT_FIRST_DAYS - 1)),
        today};
  } else if (action.starts_with("report:export_csv:")) {
    if (const auto r = range_of(action, "report:export_csv:")) {
      export_csv(tracking::date_text(r->first), tracking::date_text(r->last));
      return;
    }
  } else {
    range = range_of(action, "report:range:");
  }
  if (!range) {
    logger()->warn("Report page: unknown action '{}'", action);
    return;
  }
  try {
    push(tracking::window_figures(services_.store, *range, today));
  } catch (const std::exception& e) {
    logger()->error("Report: cannot read the local store: {}", e.what());
  }
}

void ReportWindow::export_csv(const std::string& from, const std::string& to) {
  const auto chooser = desktop_.folder_chooser();
  if (!chooser) return;
  const auto choice =
      chooser->choose_folder("Choose a folder for the CSV file", std::chrono::minutes(10));
  if (!choice.path) {
    if (!choice.error.empty()) {
      push({{"export", {{"ok", false}, {"error", choice.error}}}});
    }
    return;
  }
  const auto file =
      std::filesystem::path(*choice.path) / ("pemberlux-sessions-" + from + "-to-" + to + ".csv");
  try {
    const auto range = tracking::Range{*tracking::parse_date(from), *tracking::parse_date(to)};
    std::ostringstream csv;
    tracking::write_sessions_csv(
        csv, tracking::fetch_sessions(services_.store, range.begin(), range.end()));
    support::write_file_atomic(file, csv.str(), 0644);
    logger()->info("Report exported to {}", file.string());
    push({{"export", {{"ok", true}, {"path", file.string()}}}});
  } catch (const std::exception& e) {
    logger()->error("Report export to {} failed: {}", file.string(), e.what());
    push({{"export", {{"ok", false}, {"error", e.what()}}}});
  }
}

}  // namespace pemberlux::desktop
