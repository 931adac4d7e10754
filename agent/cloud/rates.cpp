#include "agent/cloud/rates.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "agent/support/log.h"

namespace pemberlux::cloud {

using nlohmann::ordered_json;

namespace {

constexpr auto logger = support::unit_logger<"sync">;

// Names per lookup request: keeps the URL well under the limits of the
// proxies in front of the backend (a few KiB), whatever the names.
constexpr std::size_t LOOKUP_BATCH_VALUES = 50;
constexpr std::size_t LOOKUP_BATCH_CHARS = 2000;

// A rate as a number: numbers as they are, numeric text parsed whole.
double to_number(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const size_t first = s.find_first_not_of(" \t\n\r\f\v");
    const size_t last = s.find_last_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
      const std::string core = s.substr(first, last - first + 1);
      char* end = nullptr;
      const double d = std::strtod(core.c_str(), &end);
      if (end == core.c_str() + core.size()) return d;
    }
    throw std::invalid_argument("could not convert string to float: '" + s + "'");
  }
  throw std::invalid_argument("rate is not a number: " + v.dump());
}

bool is_zero_or_empty(const ordered_json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return false;
}

// The lookup value of a JSON id: text as it is, anything else as JSON.
std::string filter_text(const ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Splits `values` into runs that each fit one lookup request.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& values) {
  std::vector<std::vector<std::string>> out;
  std::size_t chars = 0;
  for (const auto& v : values) {
    if (out.empty() || out.back().size() >= LOOKUP_BATCH_VALUES ||
        chars + v.size() > LOOKUP_BATCH_CHARS) {
      out.emplace_back();
      chars = 0;
    }
    out.back().push_back(v);
    chars += v.size() + 3;
  }
  return out;
}

// Every row of a lookup. A failure that says nothing about the user's
// records (no reply, a time-out, the service busy or down, a reply that
// cannot be read) ends the cycle; a definite refusal is the caller's to price.
ordered_json select_rows(cloud::Client& client, const std::string& table,
                         const std::string& columns,
                         const std::vector<std::pair<std::string, std::string>>& filters) {
  try {
    return client.select_all(table, columns, filters);
  } catch (const cloud::BackendError& e) {
    if (detail::transient_status(e.status())) throw LookupUnreachable(e.what());
    throw;
  }
}

}  // namespace

namespace detail {

bool transient_status(long status) {
  // 2xx here means a reply that could not be read as rows.
  return status == 0 || status == 408 || status == 429 || status >= 500 ||
         (status >= 200 && status < 300);
}

double billable_amount(double basis_minutes, double rate) {
  const double product = basis_minutes / 60.0 * rate;
  // printf rounds the exact binary value, ties to even: what a decimal
  // rounding of the double must do.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", product);
  return std::strtod(text, nullptr);
}

std::string in_list(const std::vector<std::string>& values) {
  std::string out = "in.(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + ")";
}

}  // namespace detail

RateBook::RateBook(cloud::Client& client, std::string user_id)
    : client_(client), user_id_(std::move(user_id)) {}

void RateBook::load(const std::vector<std::string>& project_names) {
  std::vector<std::string> wanted;
  for (const auto& name : std::set<std::string>(project_names.begin(), project_names.end())) {
    if (!projects_.contains(name)) wanted.push_back(name);
  }
  std::vector<std::string> client_ids;
  for (const auto& batch : batches(wanted)) {
    for (const auto& name : batch) projects_[name] = Project{nullptr, std::nullopt};
    try {
      const ordered_json rows =
          select_rows(client_, "projects", "id, client_id, is_billable, name",
                      {{"user_id", "eq." + user_id_}, {"name", detail::in_list(batch)}});
      for (const auto& row : rows) {
        if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) continue;
        Project& p = projects_[row["name"].get<std::string>()];
        if (!p.row.is_null()) continue;  // the first row of a name, as a lookup of one gives
        p.row = row;
        p.row.erase("name");
        if (row.contains("client_id")) {
          const ordered_json& id = row["client_id"];
          if (!id.is_null() && !(id.is_string() && id.get<std::string>().empty())) {
            client_ids.push_back(filter_text(id));
          }
        }
      }
    } catch (const LookupUnreachable&) {
      throw;
    } catch (const std::exception& e) {
      for (const auto& name : batch) projects_[name].fail = e.what();
    }
  }
  load_clients(client_ids);
}

void RateBook::load_clients(const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
    if (!client_rates_.contains(id)) wanted.push_back(id);
  }
  for (const auto& batch : batches(wanted)) {
    for (const auto& id : batch) client_rates_[id] = Rate{};
    try {
      const ordered_json rows =
          select_rows(client_, "clients", "id, hourly_rate", {{"id", detail::in_list(batch)}});
      for (const auto& row : rows) {
        if (!row.is_object() || !row.contains("id")) continue;
        auto it = client_rates_.find(filter_text(row["id"]));
        if (it == client_rates_.end() || it->second.value) continue;
        if (row.contains("hourly_rate") && !row["hourly_rate"].is_null()) {
          it->second.value = row["hourly_rate"];
        }
      }
    } catch (const LookupUnreachable&) {
      throw;
    } catch (const std::exception&) {
      for (const auto& id : batch) client_rates_[id].failed = true;
    }
  }
}

const RateBook::Rate& RateBook::default_rate() {
  if (profile_) return *profile_;
  Rate rate;
  try {
    const ordered_json rows = select_rows(client_, "profiles", "default_hourly_rate",
                                          {{"id", "eq." + user_id_}, {"limit", "1"}});
    if (!rows.empty() && rows[0].is_object() && rows[0].contains("default_hourly_rate") &&
        !rows[0]["default_hourly_rate"].is_null()) {
      rate.value = rows[0]["default_hourly_rate"];
    }
  } catch (const LookupUnreachable&) {
    throw;
  } catch (const std::exception&) {
    rate.failed = true;
  }
  profile_ = rate;
  return *profile_;
}

RateResolution RateBook::resolve(const std::string& project_name, std::optional<int> basis) {
  const bool has_basis = basis.has_value() && *basis != 0;
  try {
    const auto found = projects_.find(project_name);
    if (found == projects_.end()) throw std::logic_error("project not looked up");
    const Project& project = found->second;
    if (project.fail) throw std::runtime_error(*project.fail);

    if (project.row.is_null()) {
      // Without a basis there is nothing to price: the profile is not needed.
      if (!has_basis) return {nullptr, false, std::nullopt};
      const Rate& rate = default_rate();
      if (rate.value && !is_zero_or_empty(*rate.value)) {
        return {nullptr, true, detail::billable_amount(*basis, to_number(*rate.value))};
      }
      return {nullptr, false, std::nullopt};
    }

    const ordered_json& row = project.row;
    if (!row.contains("id")) throw std::runtime_error("project row has no 'id'");
    RateResolution result{row["id"],
                          row.contains("is_billable") ? row["is_billable"] : ordered_json(true),
                          std::nullopt};
    if (!has_basis) return result;

    std::optional<double> rate;
    if (row.contains("client_id")) {
      const auto it = client_rates_.find(filter_text(row["client_id"]));
      if (it != client_rates_.end() && it->second.value) {
        try {
          rate = to_number(*it->second.value);
        } catch (const std::exception&) {
          rate.reset();
        }
      }
    }
    if (!rate) {
      const Rate& fallback = default_rate();
      try {
        if (fallback.value) rate = to_number(*fallback.value);
      } catch (const std::exception&) {
        rate.reset();
      }
    }
    if (rate) result.amount = detail::billable_amount(*basis, *rate);
    return result;
  } catch (const LookupUnreachable&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Rate resolution failed for '{}': {}", project_name, e.what());
    return {nullptr, false, std::nullopt};
  }
}

}  // namespace pemberlux::cloud
