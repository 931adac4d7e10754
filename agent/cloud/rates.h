#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cloud/supabase_client.h"

namespace pemberlux::cloud {

// The price of one row: the backend project's id (or null), its billable
// flag (true, false or null) and the amount, if any.
struct RateResolution {
  nlohmann::ordered_json project_id;
  nlohmann::ordered_json is_billable;
  std::optional<double> amount;

  bool operator==(const RateResolution&) const = default;
};

// A lookup that got no definite answer (no reply, a time-out, 408, 429, a
// 5xx, a reply that cannot be read): the upload cycle ends without
// inserting, so no row goes out unpriced for want of a network.
class LookupUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's projects, their clients' rates and the profile's default rate
// as the backend gives them during one upload cycle. Each project name is
// looked up once, many names per request; each client once; the profile at
// most once, and only when a row needs it. Agent thread; blocks for the
// network.
class RateBook {
 public:
  RateBook(cloud::Client& client, std::string user_id);

  // Looks up the projects of these names (and their clients' rates) that
  // are not known yet. Throws LookupUnreachable when a lookup got no definite answer;
  // any other failure is kept and prices the names as a failed lookup does.
  void load(const std::vector<std::string>& project_names);

  // The price of a row of `project_name` (loaded before) with this billable
  // basis in minutes. May look up the profile; throws LookupUnreachable as
  // `load` does.
  RateResolution resolve(const std::string& project_name, std::optional<int> basis);

 private:
  struct Project {
    nlohmann::ordered_json row;       // the first row of that name; null: none
    std::optional<std::string> fail;  // the lookup failed with this text
  };
  struct Rate {
    std::optional<nlohmann::ordered_json> value;  // absent, or a non-null rate
    bool failed = false;
  };

  void load_clients(const std::vector<std::string>& ids);
  const Rate& default_rate();

  cloud::Client& client_;
  const std::string user_id_;
  std::map<std::string, Project> projects_;
  std::map<std::string, Rate> client_rates_;  // by the client id's filter text
  std::optional<Rate> profile_;
};

namespace detail {

// A failed request's status that tells nothing about the records asked for
// (0: no reply at all), so the request is worth making again later.
bool transient_status(long status);

// basis ÷ 60 × rate in double precision, rounded to two decimals by the
// exact double value, ties to even.
double billable_amount(double basis_minutes, double rate);

// A PostgREST `in.(...)` list of these values, each quoted.
std::string in_list(const std::vector<std::string>& values);

}  // namespace detail

}  // namespace pemberlux::cloud
