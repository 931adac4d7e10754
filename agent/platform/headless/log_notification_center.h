#pragma once

#include <string>

#include "agent/platform/notification_center.h"

namespace pemberlux::platform {

// No notification service, as when the agent runs without a user interface:
// the core then writes every notification as a log line.
class LogNotificationCenter final : public NotificationCenter {
 public:
  explicit LogNotificationCenter(std::string reason = "running headless");

  bool available() const override;
  std::string unavailable_reason() const override;
  void register_categories(std::vector<NotificationCategory> categories) override;
  void post(const NotificationRequest& request) override;
  void set_action_receiver(std::function<void(const std::string&)> receiver) override;

 private:
  std::string reason_;
};

}  // namespace pemberlux::platform
