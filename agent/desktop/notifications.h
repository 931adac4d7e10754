#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/notification_center.h"

namespace pemberlux::desktop {

// Category identifiers, as registered with the system.
inline constexpr std::string_view CAT_BREAK = "BREAK_REMINDER";
inline constexpr std::string_view CAT_DEEP = "DEEP_WORK";
inline constexpr std::string_view CAT_SWITCH = "SWITCHED";
inline constexpr std::string_view CAT_CONTEXT = "CONTEXT_SWITCH";
inline constexpr std::string_view CAT_PAUSED = "SESSION_PAUSED";

// Button identifiers handed to the action receiver.
inline constexpr std::string_view ACT_SNOOZE = "SNOOZE_15";
inline constexpr std::string_view ACT_TAKE_BREAK = "TAKE_BREAK";
inline constexpr std::string_view ACT_START_AGAIN = "START_AGAIN";

// The identifier every break reminder carries, so a newer one replaces the last.
inline constexpr std::string_view BREAK_REMINDER_ID = "break_reminder";

using ActionCallback = std::function<void(const std::string&)>;

// The agent's notifications over one notification centre. An unavailable or
// missing centre when it is built makes every post a log line from then on
// (one WARNING then); a centre that goes later (its bus gone) makes posts log
// lines until it is back. One per agent, built at start-up and shared by
// everything that posts.
class Notifications {
 public:
  // `sign_in_hint` ends the sign-in notification: how to sign in on this
  // machine.
  Notifications(std::shared_ptr<platform::NotificationCenter> center, std::string sign_in_hint);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  bool available() const { return center_ && center_->available(); }

  // Registers the five categories. Main thread, once the user interface is
  // up; does nothing when unavailable.
  void init_notifications();

  // The one receiver of tapped buttons ("SNOOZE_15", "TAKE_BREAK",
  // "START_AGAIN"), called on the main thread. Replaces the earlier one.
  void set_action_callback(ActionCallback fn);

  // The posting operations; any thread, never throw for a failed post.
  void notify_break_reminder(std::string_view project, int elapsed_minutes);
  void notify_deep_work(std::string_view project, int duration_minutes = 30);
  void notify_context_switch(int switch_count, int minutes);
  void notify_switched(std::string_view new_project);
  void notify_session_paused();
  void notify_signin_required();
  void notify(std::string_view title, std::string_view body);

  // The poster every notification goes through; a fresh random identifier
  // when none is given. The update notices call it directly.
  void send(std::string_view title, std::string_view subtitle, std::string_view body,
            std::string_view category, std::optional<std::string_view> identifier = std::nullopt);

 private:
  // Shared with the centre's delivery thread, which may still hold it while
  // this object goes.
  struct Receiver {
    std::mutex lock;
    ActionCallback on_action;
  };

  std::shared_ptr<platform::NotificationCenter> center_;  // null: unavailable
  const std::string sign_in_hint_;
  const std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
};

// "{hours}h" from one hour on, else "{minutes}m".
std::string break_duration_text(int elapsed_minutes);

namespace detail {
// A random (version 4) UUID in its lower-case 36-character form.
std::string random_uuid();
}  // namespace detail

}  // namespace pemberlux::desktop
