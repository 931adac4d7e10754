#include "agent/desktop/notifications.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/support/log.h"

namespace pemberlux::notifications {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("notifications");
  return l;
}

// Written at load and by set_action_callback; read by posting threads and
// by the centre's delivery on the main thread.
struct State {
  std::mutex lock;
  std::shared_ptr<platform::NotificationCenter> center;  // null: unavailable
  ActionCallback on_action;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<platform::NotificationCenter> current_center() {
  std::lock_guard guard(state().lock);
  return state().center;
}

// The delegate's response handling: log, drop what is not a button, hand
// the rest to the receiver.
void on_response(const std::string& action) {
  logger()->debug("Notification action: {}", action);
  ActionCallback receiver;
  {
    std::lock_guard guard(state().lock);
    receiver = state().on_action;
  }
  if (receiver) receiver(action);
}

std::vector<platform::NotificationCategory> categories() {
  using platform::NotificationAction;
  return {
      {std::string(CAT_BREAK),
       {NotificationAction{std::string(ACT_SNOOZE), "Snooze 15m", false},
        NotificationAction{std::string(ACT_TAKE_BREAK), "Take a break", true}}},
      {std::string(CAT_DEEP),
       {NotificationAction{std::string(ACT_START_AGAIN), "Start another", false}}},
      {std::string(CAT_SWITCH), {}},
      {std::string(CAT_CONTEXT), {}},
      {std::string(CAT_PAUSED), {}},
  };
}

}  // namespace

void load(std::shared_ptr<platform::NotificationCenter> center) {
  std::string reason;
  if (!center) {
    reason = "no notification service";
  } else if (!center->available()) {
    reason = center->unavailable_reason();
    center.reset();
  }
  if (center) center->set_action_receiver(on_response);
  {
    std::lock_guard guard(state().lock);
    std::swap(state().center, center);
  }
  // The centre replaced goes outside the lock: its teardown waits for a
  // button delivery in progress, which takes the lock.
  center.reset();
  if (!reason.empty()) {
    logger()->warn("UserNotifications unavailable — notifications disabled: {}", reason);
  }
}

bool available() {
  return current_center() != nullptr;
}

void init_notifications() {
  auto center = current_center();
  if (!center) return;
  center->register_categories(categories());
  logger()->debug("Notification categories registered");
}

void set_action_callback(ActionCallback fn) {
  std::lock_guard guard(state().lock);
  state().on_action = std::move(fn);
}

std::string break_duration_text(int elapsed_minutes) {
  const int hours = elapsed_minutes / 60;
  if (hours >= 1) return fmt::format("{}h", hours);
  return fmt::format("{}m", elapsed_minutes);
}

void notify_break_reminder(std::string_view project, int elapsed_minutes) {
  detail::send(
      "Time for a break?", "",
      fmt::format("You've been deep in {} for {}.", project, break_duration_text(elapsed_minutes)),
      CAT_BREAK, BREAK_REMINDER_ID);
}

void notify_deep_work(std::string_view project, int duration_minutes) {
  detail::send("Focus block complete", fmt::format("{} minutes on {}", duration_minutes, project),
               "Great focus block. Ready for another?", CAT_DEEP);
}

void notify_context_switch(int switch_count, int minutes) {
  detail::send("Lots of switching", fmt::format("{} projects in {} minutes", switch_count, minutes),
               "Deep focus works best on one thing at a time.", CAT_CONTEXT);
}

void notify_switched(std::string_view new_project) {
  detail::send("Switched project", fmt::format("Now watching {}", new_project),
               "Previous session saved.", CAT_SWITCH);
}

void notify_session_paused() {
  detail::send("Session paused", "", "No activity for 10 minutes — session saved.", CAT_PAUSED);
}

void notify_signin_required() {
  detail::send("Pemberlux — Please sign in again", "",
               "Your session expired. Open the menu bar (px) → Sign in to keep tracking your work.",
               CAT_PAUSED);
}

void notify(std::string_view title, std::string_view body) {
  detail::send(title, "", body, "");
}

namespace detail {

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The identifier only has to be unique among our own notifications.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& byte : b) byte = static_cast<unsigned char>(gen());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

void send(std::string_view title, std::string_view subtitle, std::string_view body,
          std::string_view category, std::optional<std::string_view> identifier) {
  auto center = current_center();
  if (!center) {
    logger()->info("[notif] {} — {}", title, body);
    return;
  }
  platform::NotificationRequest request{std::string(title), std::string(subtitle),
                                        std::string(body), std::string(category),
                                        identifier ? std::string(*identifier) : random_uuid()};
  center->post(request);
  logger()->debug("Notification sent: {} — {}", title, body);
}

}  // namespace detail
}  // namespace pemberlux::notifications
