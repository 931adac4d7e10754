#pragma once

#include <string>
#include <string_view>

namespace pemberlux::tracking {

// The kinds of insight: the engine's two milestones, asked of the Messages
// API in-process, and the two the backend's `generate-insight` function
// writes. Text only where it leaves the agent (the `insights` row, the
// function's request).
enum class InsightType { deep_work, context_switch, weekly_summary, peak_hour };

inline constexpr std::string_view INSIGHT_DEEP_WORK = "deep_work";
inline constexpr std::string_view INSIGHT_CONTEXT_SWITCH = "context_switch";
inline constexpr std::string_view INSIGHT_WEEKLY_SUMMARY = "weekly_summary";
inline constexpr std::string_view INSIGHT_PEAK_HOUR = "peak_hour";

constexpr std::string_view insight_type_text(InsightType type) {
  switch (type) {
    case InsightType::deep_work:
      return INSIGHT_DEEP_WORK;
    case InsightType::context_switch:
      return INSIGHT_CONTEXT_SWITCH;
    case InsightType::weekly_summary:
      return INSIGHT_WEEKLY_SUMMARY;
    case InsightType::peak_hour:
      return INSIGHT_PEAK_HOUR;
  }
  return INSIGHT_DEEP_WORK;  // not reached: every value is listed
}

// A short text about how the developer works, stored in `insights`.
struct Insight {
  InsightType type = InsightType::deep_work;
  std::string content;

  bool operator==(const Insight&) const = default;
};

}  // namespace pemberlux::tracking
