/*
 * Gathers the state of the machine's services into one flat record and turns it into status
 * output. collect fills a Signals from whichever sources are present, to_json names its fields,
 * and render_text builds the text from that JSON, not from the struct. The key names therefore tie
 * the two together: a key renamed in to_json alone would leave its text line without its value.
 */
#include "agent/runtime/signals.h"

namespace pemberlux::runtime {

using support::ordered_json;

support::ordered_json Signals::to_json() const {
  ordered_json j = ordered_json::object();
  j["front_app"] = front_app;
  // Left out when empty, so the key appears only when there is something to enable.
  if (!front_app_fix.empty()) j["front_app_fix"] = front_app_fix;
  j["input_idle"] = input_idle;
  j["notifications"] = notifications;
  j["tray"] = tray;
  j["file_watches"] = file_watches;
  j["watch_limit_hit"] = watch_limit_hit;
  return j;
}

Signals collect(const Sources& sources) {
  Signals s;
  // A null source leaves the defaults of Signals in place: without probes both front_app and
  // input_idle stay "none".
  if (sources.probes) {
    const auto front = sources.probes->front_signal();
    s.front_app = front.value_or("none");
    s.input_idle = sources.probes->idle_signal();
    if (!front) s.front_app_fix = sources.probes->front_signal_fix();
  }
  if (sources.notifications && sources.notifications->available()) {
    s.notifications = sources.notifications->facility();
  }
  // Three outcomes: with no function to ask, the default "none" stays, which is distinct from a
  // tray that is "not registered".
  if (sources.tray) s.tray = sources.tray() ? "registered" : "not registered";
  if (sources.watches) {
    s.file_watches = sources.watches->watches;
    s.watch_limit_hit = sources.watches->limit_hit;
  }
  return s;
}

namespace {

// A missing key or a value of another type gives an empty string, so an odd status object costs a
// blank field and not an exception.
std::string text_member(const ordered_json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string render_text(const ordered_json& signals) {
  if (!signals.is_object()) return "";
  std::string text = "Signals:\n";
  std::string front = text_member(signals, "front_app");
  if (front == "none") {
    front += " — saves in watched folders are counted";
    if (auto fix = text_member(signals, "front_app_fix"); !fix.empty()) {
      front += "; enable " + fix + " for editor-aware tracking";
    }
  }
  text += "  Front app:      " + front + '\n';
  text += "  Input idle:     " + text_member(signals, "input_idle") + '\n';
  text += "  Notifications:  " + text_member(signals, "notifications") + '\n';
  text += "  Tray:           " + text_member(signals, "tray") + '\n';
  long long watches = 0;
  if (auto it = signals.find("file_watches"); it != signals.end() && it->is_number_integer()) {
    watches = it->get<long long>();
  }
  text += "  File watches:   " + std::to_string(watches);
  if (auto it = signals.find("watch_limit_hit");
      it != signals.end() && it->is_boolean() && it->get<bool>()) {
    text += " — watch limit reached (raise fs.inotify.max_user_watches)";
  }
  text += '\n';
  return text;
}

}  // namespace pemberlux::runtime
