/*
 * Turns the agent's events into desktop notifications and hands button presses back to one
 * callback. The notify methods only choose wording, category and identifier; send does the
 * posting, or writes a log line while the centre is unavailable. The constructor settles whether
 * there is a centre at all and wires its button handler to a small shared receiver, which
 * set_action_callback fills later, so the callback can be set or replaced at any time without
 * rewiring the centre.
 */
#include "agent/desktop/notifications.h"

#include <array>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/support/crypto.h"
#include "agent/support/log.h"

namespace pemberlux::desktop {
namespace {

constexpr auto logger = support::unit_logger<"notifications">;

std::vector<platform::NotificationCategory> categories() {
  using platform::NotificationAction;
  // The category identifiers must match those the notify methods pass to send; the action
  // identifiers are what the receiver's callback gets when a button is pressed.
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

Notifications::Notifications(std::shared_ptr<platform::NotificationCenter> center,
                             std::string sign_in_hint)
    : sign_in_hint_(std::move(sign_in_hint)) {
  std::string reason;
  // Read before center is reset, because the warning at the end still needs the name.
  const std::string facility = center ? center->facility() : "Desktop notifications";
  if (!center) {
    reason = "no notification service";
  } else if (!center->available()) {
    reason = center->unavailable_reason();
    center.reset();
  }
  if (center) {
    // The delegate's response handling: log, hand buttons to the receiver.
    center->set_action_receiver([receiver = receiver_](const std::string& action) {
      logger()->debug("Notification action: {}", action);
      // Copied out so it runs without the lock and may itself call set_action_callback without
      // deadlock.
      ActionCallback fn;
      {
        std::lock_guard guard(receiver->lock);
        fn = receiver->on_action;
      }
      if (fn) fn(action);
    });
  }
  center_ = std::move(center);
  if (!reason.empty()) {
    logger()->warn("{} unavailable — notifications disabled: {}", facility, reason);
  }
}

Notifications::~Notifications() {
  if (center_) center_->set_action_receiver(nullptr);
}

void Notifications::init_notifications() {
  if (!center_) return;
  center_->register_categories(categories());
  logger()->debug("Notification categories registered");
}

void Notifications::set_action_callback(ActionCallback fn) {
  std::lock_guard guard(receiver_->lock);
  receiver_->on_action = std::move(fn);
}

std::string break_duration_text(int elapsed_minutes) {
  // Whole hours only, rounded down: 59 gives "59m", 60 gives "1h" and 119 still "1h".
  const int hours = elapsed_minutes / 60;
  if (hours >= 1) return fmt::format("{}h", hours);
  return fmt::format("{}m", elapsed_minutes);
}

void Notifications::notify_break_reminder(std::string_view project, int elapsed_minutes) {
  send("Time for a break?", "",
       fmt::format("You've been deep in {} for {}.", project, break_duration_text(elapsed_minutes)),
       CAT_BREAK, BREAK_REMINDER_ID);
}

void Notifications::notify_deep_work(std::string_view project, int duration_minutes) {
  send("Focus block complete", fmt::format("{} minutes on {}", duration_minutes, project),
       "Great focus block. Ready for another?", CAT_DEEP);
}

void Notifications::notify_context_switch(int switch_count, int minutes) {
  send("Lots of switching", fmt::format("{} projects in {} minutes", switch_count, minutes),
       "Deep focus works best on one thing at a time.", CAT_CONTEXT);
}

void Notifications::notify_switched(std::string_view new_project) {
  send("Switched project", fmt::format("Now watching {}", new_project), "Previous session saved.",
       CAT_SWITCH);
}

void Notifications::notify_session_paused() {
  send("Session paused", "", "No activity for 10 minutes — session saved.", CAT_PAUSED);
}

void Notifications::notify_signin_required() {
  send("Pemberlux — Please sign in again", "", "Your session expired. " + sign_in_hint_,
       CAT_PAUSED);
}

void Notifications::notify(std::string_view title, std::string_view body) {
  send(title, "", body, "");
}

namespace detail {

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  bool filled = false;
  // The source can fail by returning false or by throwing; both lead to the fallback, which
  // overwrites all 16 bytes.
  try {
    filled = support::random_bytes(b);
  } catch (const std::exception&) {
  }
  if (!filled) {
    // The identifier only has to be unique among our own notifications.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& byte : b) byte = static_cast<unsigned char>(gen());
  }
  // Masking keeps the random low bits and fixes the marker bits: 0xab becomes 0x4b here, and 0xff
  // becomes 0xbf on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
    // the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace detail

void Notifications::send(std::string_view title, std::string_view subtitle, std::string_view body,
                         std::string_view category, std::optional<std::string_view> identifier) {
  // Asked anew for each post, so a centre that comes back is used again, while one dropped in the
  // constructor stays a log line.
  if (!available()) {
    logger()->info("[notif] {} — {}", title, body);
    return;
  }
  platform::NotificationRequest request{
      std::string(title), std::string(subtitle), std::string(body), std::string(category),
      identifier ? std::string(*identifier) : detail::random_uuid()};
  center_->post(request);
  logger()->debug("Notification sent: {} — {}", title, body);
}

}  // namespace pemberlux::desktop
