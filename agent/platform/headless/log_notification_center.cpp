/*
 * Reports itself unavailable, with the reason fixed at construction, and discards whatever is
 * registered or posted.
 */
#include "agent/platform/headless/log_notification_center.h"

#include <utility>

namespace pemberlux::platform {

LogNotificationCenter::LogNotificationCenter(std::string reason) : reason_(std::move(reason)) {}

bool LogNotificationCenter::available() const {
  return false;
}
std::string LogNotificationCenter::unavailable_reason() const {
  return reason_;
}
void LogNotificationCenter::register_categories(std::vector<NotificationCategory>) {}
// Nothing is logged here; a caller that skips available() loses the notification silently.
void LogNotificationCenter::post(const NotificationRequest&) {}
void LogNotificationCenter::set_action_receiver(std::function<void(const std::string&)>) {}

}  // namespace pemberlux::platform
