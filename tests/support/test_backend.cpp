#include "tests/support/test_backend.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "agent/support/clock.h"
#include "agent/support/text.h"
#include "tests/support/child_process.h"

namespace pemberlux::testing {

using nlohmann::json;

namespace {

// Encodes with OpenSSL's padded standard alphabet, then strips the '=' and swaps two characters to
// get the unpadded URL-safe form that JWTs use. Five bytes encode to 8 characters, one of them
// '=', so 7 remain.
std::string b64url(const std::string& in) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends. Its return value does not count
  // that NUL, so the resize below drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Undoes b64url(): restores the standard alphabet and the padding, because EVP_DecodeBlock works
// on whole groups of four. Seven characters get one '=', decode to 6 bytes and lose one pad byte
// to give 5. Text the decoder rejects yields nullopt.
std::optional<std::string> b64url_decode(std::string in) {
  for (char& c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t pad = 0;
  while (in.size() % 4 != 0) {
    in.push_back('=');
    ++pad;
  }
  // A length of 4n+1 would need three '='. No byte sequence encodes to such a length, so it is
  // refused before decoding.
  if (pad > 2) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes in its result, so those bytes are taken off
  // here.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Returns the raw 32 bytes of the MAC, not hex; sign() and verify() turn them into base64url text.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Gives two digits per random byte, so random_hex(16) yields the 32 digits that new_uuid() cuts
// up.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Lays 32 random digits out as 8-4-4-4-12 with a fixed version digit 4 and variant digit a. Digits
// 12 and 16 of h are skipped because those two literals stand in their place, hence the offsets 13
// and 17. The result is lower case, the same form to_column() stores, so ids can be compared as
// strings.
std::string new_uuid() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

// The caller chooses the length: 12 for refresh tokens, 22 for the random part of a publishable
// key.
std::string random_token(size_t length) {
  // The auth service's legacy refresh tokens: 12 characters of [a-z0-9].
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw(length, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(length));
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % 36]);
  return out;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// ---- PostgREST and Postgres errors ----

// A refusal of the table service: its HTTP status and the body
// {code, details, hint, message}.
struct RestError {
  int status;
  std::string code;
  std::string message;
  json details = nullptr;
  json hint = nullptr;
  // Unset details and hint go out as JSON null instead of being left out, so the four keys are
  // present in each error body.
  json body() const {
    return json{{"code", code}, {"details", details}, {"hint", hint}, {"message", message}};
  }
};

// Throws so that parsing helpers can refuse a request from any depth. route() catches the
// RestError for table requests and seed_row() turns it into std::invalid_argument. RestError does
// not derive from std::exception, so the catch in the server's handler does not see it: call this
// only beneath one of those two.
[[noreturn]] void fail(int status, std::string code, std::string message, json details = nullptr) {
  throw RestError{status, std::move(code), std::move(message), std::move(details)};
}

// ---- column types ----

enum class Type { uuid, text, integer, numeric, boolean, jsonb, timestamptz };
// What prepare_rows() fills in when a row does not supply the column; sql_default() gives the
// matching SQL text.
enum class Default { none, uuid, now, yes };

// One column's type and constraints, used for typing values, checking inserts, ordering rows and
// reporting the schema. table_columns() builds these by position, so reordering the members would
// change the meaning of its lists; a new member belongs at the end.
struct ColumnDef {
  std::string name;
  Type type = Type::text;
  bool not_null = false;
  Default fallback = Default::none;
  std::vector<std::string> one_of;    // CHECK (col IN (...))
  // The two bounds are checked separately, so a min of 0 with no max means 0 or more.
  std::optional<long long> min, max;  // CHECK (col BETWEEN min AND max)
  std::string references;             // foreign key to this table's id
};

// These names go into "invalid input syntax" messages, where Postgres says json even for a jsonb
// column. sql_type() covers the types whose declared name differs.
const char* type_name(Type t) {
  switch (t) {
    case Type::uuid:
      return "uuid";
    case Type::text:
      return "text";
    case Type::integer:
      return "integer";
    case Type::numeric:
      return "numeric";
    case Type::boolean:
      return "boolean";
    case Type::jsonb:
      return "json";
    case Type::timestamptz:
      return "timestamp with time zone";
  }
  return "text";
}

// The text Postgres reads a JSON value as when it fills a column of a row
// from JSON (json_populate_recordset): strings as they are, anything else
// as its JSON text.
std::string input_text(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Text of nothing but whitespace must be caught before the substr, as there is no first character
// to start from. For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 +
// 1 = 2.
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\n\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\n\r") - a + 1);
}

// 22007 is Postgres's code for a bad datetime format and 22P02 its code for other text it cannot
// convert. The callers pass the text untrimmed, so the message quotes what the client sent.
[[noreturn]] void bad_input(Type t, const std::string& text) {
  const char* code = t == Type::timestamptz ? "22007" : "22P02";
  fail(400, code,
       std::string("invalid input syntax for type ") + type_name(t) + ": \"" + text + "\"");
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years start in March, so a leap day comes
// last, and are grouped into 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// An ISO 8601 instant ("2026-01-01T10:00:00+00:00", "...Z", a blank for the
// "T", no zone meaning UTC) as microseconds since the epoch.
std::optional<long long> parse_instant(const std::string& raw) {
  // Groups 1 to 3 are the date, 4 and 5 hour and minute, 6 the seconds, 7 the fraction and 8 the
  // zone. The whole time is optional, so a bare "2024-01-01" is midnight UTC; auth_fail() relies
  // on that when it checks a version header.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?)"
      R"(\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  const std::string s = trim(raw);
  if (!std::regex_match(s, m, re)) return std::nullopt;
  const long long y = std::stoll(m[1]);
  const unsigned mo = std::stoul(m[2]), d = std::stoul(m[3]);
  const unsigned h = m[4].matched ? std::stoul(m[4]) : 0, mi = m[5].matched ? std::stoul(m[5]) : 0,
                 sec = m[6].matched ? std::stoul(m[6]) : 0;
  // February gets 29 days in this table; the test after it refuses the 29th in a year that is not
  // a leap year.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return std::nullopt;
  long long micros = 0;
  if (m[7].matched) {
    std::string f = m[7];
    // Pads on the right to microseconds, so a fraction of "5" becomes 500000 and not 5.
    f.resize(6, '0');
    micros = std::stoll(f);
  }
  long long offset = 0;
  if (m[8].matched && m[8] != "Z" && m[8] != "z") {
    std::string z = m[8];
    // Without the colon, "+05:30" and "+0530" are the same text: the sign at 0, hours at 1 and 2,
    // minutes from 3. "+05" has nothing at 3, which means zero minutes.
    z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
    const long long oh = std::stoll(z.substr(1, 2)),
                    om = z.size() > 3 ? std::stoll(z.substr(3)) : 0;
    offset = (z[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  // The offset is subtracted because the text gives local time: 10:00+02:00 is 08:00 UTC.
  const long long secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return secs * 1000000 + micros;
}

// As the service writes a timestamptz back: UTC, "+00:00", a fraction only
// when there is one.
std::string format_instant(long long micros) {
  long long secs = micros / 1000000, frac = micros % 1000000;
  // Division truncates towards zero, so an instant before the epoch can leave a negative fraction.
  // For -1 microsecond, secs 0 and frac -1 become secs -1 and frac 999999, one microsecond before
  // midnight.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Six digits keep the leading zeros, and the loop then cuts the trailing ones: 500000 gives
    // ".5" and 1000 gives ".001". frac is not zero here, so the loop stops at a digit before it
    // reaches the dot.
    std::snprintf(f, sizeof f, ".%06lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "+00:00";
}

// The stored value of a JSON value for a column, or the error Postgres
// raises for it. JSON null is SQL NULL.
json to_column(const ColumnDef& c, const json& v) {
  if (v.is_null()) return nullptr;
  // Query arguments arrive here as JSON strings, so numbers and booleans are parsed from text
  // whether a client sent 5 or "5". Uuids and instants come out in one spelling, which lets later
  // checks compare them as strings.
  const std::string text = input_text(v);
  switch (c.type) {
    case Type::jsonb:
      return v;
    case Type::text:
      return text;
    case Type::integer: {
      // A JSON 5.0 has the text "5.0", which this pattern refuses, so a fraction is not silently
      // cut off.
      static const std::regex re(R"(^[+-]?\d+$)");
      const std::string t = trim(text);
      if (!std::regex_match(t, re)) bad_input(c.type, text);
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
      // otherwise fail a good value. The int32 test is still needed: 2147483648 fits a long long
      // but not the column.
      errno = 0;
      const long long n = std::strtoll(t.c_str(), nullptr, 10);
      if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
        fail(400, "22003", "value \"" + text + "\" is out of range for type integer");
      return n;
    }
    case Type::numeric: {
      // numeric(10,2): rounded to two decimals, less than 10^8 in size.
      static const std::regex re(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
      const std::string t = trim(text);
      if (!std::regex_match(t, re)) bad_input(c.type, text);
      // The size is tested after rounding, so 99999999.999 becomes 100000000.00 and overflows even
      // though the text itself is below the limit.
      const double rounded = std::round(std::strtod(t.c_str(), nullptr) * 100.0) / 100.0;
      if (std::fabs(rounded) >= 1e8)
        fail(400, "22003", "numeric field overflow",
             "A field with precision 10, scale 2 must round to an absolute value less than 10^8.");
      return rounded;
    }
    case Type::boolean: {
      if (v.is_boolean()) return v;
      // JSON 1 and 0 have the texts "1" and "0" and so pass as true and false; case and
      // surrounding blanks do not matter.
      const std::string t = support::to_lower(trim(text));
      for (const char* yes : {"t", "true", "y", "yes", "on", "1"})
        if (t == yes) return true;
      for (const char* no : {"f", "false", "n", "no", "off", "0"})
        if (t == no) return false;
      bad_input(c.type, text);
    }
    case Type::uuid: {
      static const std::regex re(
          R"(^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$)");
      std::string t = trim(text);
      // Braces, upper case and missing hyphens are accepted on input but not stored. The key and
      // owner checks compare ids as plain strings, so two spellings of one id must end up the same
      // here.
      if (t.size() > 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
      if (!v.is_string() || !std::regex_match(t, re)) bad_input(c.type, text);
      t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
      t = support::to_lower(t);
      return t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) +
             "-" + t.substr(20);
    }
    case Type::timestamptz: {
      // A JSON number is refused even where it might look like a time. The accepted text is
      // rewritten in UTC: "2026-01-01T12:00:00+02:00" is stored as "2026-01-01T10:00:00+00:00".
      auto micros = v.is_string() ? parse_instant(text) : std::nullopt;
      if (!micros) bad_input(c.type, text);
      return format_instant(*micros);
    }
  }
  return text;
}

// A stored or filter instant, parsed once: filters compare every row with
// every value, and the pattern match is slow in sanitizer builds.
long long stored_instant(const std::string& text) {
  // The cache is shared by every TestBackend in the process, so it has its own mutex instead of
  // relying on an Impl's lock. Entries stay until the process exits.
  static std::mutex lock;
  static std::unordered_map<std::string, long long> parsed;
  std::lock_guard<std::mutex> g(lock);
  auto it = parsed.find(text);
  // The parse result is dereferenced without a test, so the text must already have passed
  // to_column() for a timestamptz column.
  if (it == parsed.end()) it = parsed.emplace(text, *parse_instant(text)).first;
  return it->second;
}

// Orders two stored, non-null values of one column.
int compare(const ColumnDef& c, const json& a, const json& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (c.type) {
    case Type::integer:
    case Type::numeric:
      // Both types are compared as doubles; a double holds an int32 exactly, so no two integers
      // run together.
      return sign(a.get<double>(), b.get<double>());
    case Type::boolean:
      return sign(a.get<bool>(), b.get<bool>());
    case Type::timestamptz:
      return sign(stored_instant(a.get<std::string>()), stored_instant(b.get<std::string>()));
    case Type::jsonb:
      // Compares the serialised text. nlohmann::json keeps object keys sorted, so two objects that
      // differ only in the order their keys were written are equal.
      return sign(a.dump(), b.dump());
    default:
      return sign(a.get<std::string>(), b.get<std::string>());
  }
}

// Postgres's "Failing row contains (...)." detail.
std::string failing_row(const std::vector<ColumnDef>& columns, const json& row) {
  std::string out = "Failing row contains (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    // operator[] on a const json needs the key to exist. prepare_rows() gives each row an entry
    // for each column before it runs the checks that call this.
    const json& v = row[columns[i].name];
    out += v.is_null() ? "null" : v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out + ").";
}

// The typed columns of the hosted tables, as backend/supabase/migrations
// creates them (a test compares the two column by column).
std::vector<ColumnDef> table_columns(const std::string& table) {
  // The order of each list shows outside: failing_row() prints values in it, and table_schema()
  // and default_session_columns() report it.
  const ColumnDef id{"id", Type::uuid, true, Default::uuid};
  const ColumnDef created_at{"created_at", Type::timestamptz, true, Default::now};
  if (table == "projects")
    return {id,
            {"user_id", Type::uuid, true},
            {"name", Type::text, true},
            {"client_id", Type::uuid, false, Default::none, {}, {}, {}, "clients"},
            {"is_billable", Type::boolean, false, Default::yes},
            created_at};
  if (table == "clients")
    return {id,
            {"user_id", Type::uuid, true},
            {"name", Type::text, true},
            {"hourly_rate", Type::numeric},
            created_at};
  // Unlike the other tables, id has no default here: it is the user's own id, and also the column
  // that row-level security compares.
  if (table == "profiles")
    return {{"id", Type::uuid, true},
            {"email", Type::text},
            {"default_hourly_rate", Type::numeric},
            created_at};
  if (table == "insights")
    return {id,
            {"user_id", Type::uuid, true},
            {"type", Type::text, true},
            {"content", Type::text, true},
            created_at};
  if (table == "sessions") {
    // count() and minutes() both mean an integer of 0 or more. A count() column is NOT NULL
    // without a default, so an insert has to supply it, while a minutes() column may stay null.
    auto count = [](const char* name) {
      return ColumnDef{name, Type::integer, true, Default::none, {}, 0, {}};
    };
    auto minutes = [](const char* name) {
      return ColumnDef{name, Type::integer, false, Default::none, {}, 0, {}};
    };
    return {id,
            {"user_id", Type::uuid, true},
            {"project_name", Type::text, true},
            {"status",
             Type::text,
             true,
             Default::none,
             {"started", "still_working", "switched", "hotfix", "deep_work", "paused"}},
            {"started_at", Type::timestamptz, true},
            minutes("duration_minutes"),
            count("idle_minutes"),
            minutes("active_minutes"),
            minutes("billable_minutes"),
            count("file_saves_count"),
            {"files_modified", Type::jsonb, true},
            {"primary_language", Type::text},
            {"week_number", Type::integer, true, Default::none, {}, 1, 53},
            {"year", Type::integer, true},
            {"hour_of_day", Type::integer, true, Default::none, {}, 0, 23},
            {"day_of_week", Type::integer, true, Default::none, {}, 0, 6},
            {"billable_amount", Type::numeric},
            {"agent_version", Type::text},
            {"device_id", Type::text},
            {"project_identity", Type::text},
            {"project_id", Type::uuid, false, Default::none, {}, {}, {}, "projects"},
            {"is_billable", Type::boolean},
            created_at};
  }
  // For a table name not listed above, set_columns() still finds types for these two names and
  // makes the other columns text.
  return {id, created_at};
}

// As Postgres's format_type() names the types of the migrations.
const char* sql_type(Type t) {
  switch (t) {
    case Type::numeric:
      return "numeric(10,2)";
    case Type::jsonb:
      return "jsonb";
    default:
      return type_name(t);
  }
}

// nullptr means the column has no default; table_schema() writes that as JSON null.
const char* sql_default(Default d) {
  switch (d) {
    case Default::uuid:
      return "gen_random_uuid()";
    case Default::now:
      return "now()";
    case Default::yes:
      return "true";
    case Default::none:
      break;
  }
  return nullptr;
}

// The older auth error body, where code is the HTTP status as a number. auth_fail() decides per
// request whether it is used.
json auth_error(int status, const std::string& error_code, const std::string& msg) {
  return json{{"code", status}, {"error_code", error_code}, {"msg", msg}};
}

// The elements of a PostgREST list: `a,b,"c,d"` (quotes kept out).
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // was_quoted remembers that the current element had quotes, so its blanks are kept: `a, b` gives
  // "b", but `a," b"` gives " b".
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      quoted = !quoted;
      was_quoted = true;
    } else if (c == '\\' && quoted && i + 1 < s.size()) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the quoted part.
      cur.push_back(s[++i]);
    } else if (c == ',' && !quoted) {
      out.push_back(was_quoted ? cur : trim(cur));
      cur.clear();
      was_quoted = false;
    } else {
      cur.push_back(c);
    }
  }
  // No comma follows the last element, so it is added here. An empty string therefore gives one
  // empty element rather than an empty list, and select_columns() skips such elements.
  out.push_back(was_quoted ? cur : trim(cur));
  return out;
}

// rows keeps complete rows in insertion order, and a select without an order returns them in that
// order.
struct TableDef {
  std::vector<ColumnDef> columns;
  std::string owner;  // the column row-level security compares with the token's sub
  json rows = json::array();
  // Returns nullptr for an unknown name. The pointer leads into columns and dies when
  // set_columns() replaces that vector, so keep it no longer than the lock is held.
  const ColumnDef* column(const std::string& name) const {
    for (const auto& c : columns)
      if (c.name == name) return &c;
    return nullptr;
  }
};

// A spent token stays in the map, marked revoked, so that refresh() can tell a reused token from
// an unknown one.
struct RefreshToken {
  std::string user_id;
  std::string session_id;
  // The token this one replaced, or empty for a token issued at sign-in. refresh() uses it to
  // recognise a client that repeats its last exchange.
  std::string parent;
  bool revoked = false;
  double changed_at = 0;  // when it was issued or revoked, epoch seconds
};

// The flags are separate because each leads refresh() to a different error: revoked to
// refresh_token_not_found, expired to session_expired, orphaned to session_not_found and
// family_revoked to refresh_token_already_used.
struct AuthSession {
  std::string user_id;
  std::string active;           // the newest refresh token
  bool revoked = false;         // signed out: its refresh tokens are gone
  bool expired = false;         // past its time-box
  bool orphaned = false;        // its row is gone, its refresh tokens are not
  bool family_revoked = false;  // a spent token came back: the session is refused
  long long created_at = 0;
  // Set at sign-in and moved by each successful refresh. The inactivity limit counts from this or
  // from the token's changed_at, whichever is later.
  long long refreshed_at = 0;
};

struct User {
  std::string id;
  std::string email;
  // A user whose password is empty cannot sign in, since auth_token() requires a non-empty one.
  std::string password;
  bool banned = false;
};

// An empty method matches any method, and prefix is compared with the start of the path. A times
// above 0 counts down and removes the entry at 0; 0 or less keeps it until clear_faults().
struct FaultEntry {
  std::string method;
  std::string prefix;
  Fault fault;
  int times;
};

struct Scripted {
  int status;
  // Sent as it stands; generate_insight() does not check that it is JSON.
  std::string body;
};

}  // namespace

// HTTP header names ignore case, so both sides are lower-cased. When a header was sent more than
// once, the first recorded value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const std::string key = support::to_lower(name);
  for (const auto& [k, v] : headers) {
    if (support::to_lower(k) == key) return v;
  }
  return std::nullopt;
}

// An exact match, unlike header(): names in a query string are case-sensitive.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Fault Fault::with_status(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
// The HTML text is fixed and only the status varies, so the two need not agree.
Fault Fault::not_json(int status) {
  return with_status(status, "<html><body>502 Bad Gateway</body></html>", "text/html");
}
// handle() holds such a request until release_stalls(), stop() or 60 seconds, and then answers
// 503.
Fault Fault::stalled() {
  Fault f;
  f.stall = true;
  return f;
}
// The route does not run, so nothing is stored, and the reply breaks off after its headers.
Fault Fault::closed() {
  Fault f;
  f.close = true;
  return f;
}
// status stays unset, so after the sleep the request is routed as usual.
Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}
// An empty fault still matches a request and uses up its count. Since handle() takes the first
// matching entry, a pass() added once ahead of a closed() lets the first request through and
// breaks the second.
Fault Fault::pass() {
  return Fault{};
}
// The route runs and its changes remain, but the client gets a broken reply. A retry then meets
// work that was already done, such as a row already inserted or a refresh token already spent.
Fault Fault::stored_then_closed() {
  Fault f = closed();
  f.after_route = true;
  return f;
}
// The sleep comes after the route has released the lock, so other requests can see the change
// while this reply is still held back.
Fault Fault::stored_then_slow(std::chrono::milliseconds delay) {
  Fault f = delayed(delay);
  f.after_route = true;
  return f;
}
// The message travels in body. When handle() finds auth_error_code set, it passes both to
// auth_fail(), which chooses the body format from the request's version header, so one fault suits
// old and new clients.
Fault Fault::auth_error(int status, std::string error_code, std::string message) {
  Fault f = with_status(status, std::move(message));
  f.auth_error_code = std::move(error_code);
  return f;
}
Fault Fault::refresh_conflict() {
  // After five seconds of waiting for the session's lock the service gives up.
  return auth_error(409, "conflict",
                    "Too many concurrent token refresh requests on the same session or refresh "
                    "token");
}
Fault Fault::rate_limited() {
  return auth_error(429, "over_request_rate_limit", "Request rate limit reached");
}
// A body that is not a string is dumped, so a seed can write the JSON inline. With none of the
// keys present the result has status 0 and no flags, and handle() lets the request through.
Fault Fault::from_json(const json& j) {
  Fault f;
  f.status = j.value("status", 0);
  if (j.contains("body"))
    f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  f.content_type = j.value("content_type", f.content_type);
  f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  f.stall = j.value("stall", false);
  f.close = j.value("close", false);
  f.after_route = j.value("after_route", false);
  f.auth_error_code = j.value("auth_error_code", "");
  return f;
}

// Holds the server, its state and its handlers. std::mutex is not recursive, so the methods marked
// "lock held" must not take the lock themselves: route() or a TestBackend method has it. The
// constructor fills the state before the server thread starts and needs no lock for that.
struct TestBackend::Impl {
  // Token expiry follows the same clock as the agent under test.
  std::shared_ptr<const support::Clock> clock;
  // Cut to whole seconds, as JWT times are. refresh() also reads epoch_seconds() directly where
  // fractions of a second count.
  long long now_seconds() const { return static_cast<long long>(clock->epoch_seconds()); }

  httplib::Server server;
  std::thread thread;
  // Set before the server thread starts and not changed afterwards, so url(), port() and
  // access_token() can read it freely.
  int port = 0;

  // handle() takes this once to record the request and again, through route(), to answer it. It
  // sleeps without the lock, so a delayed request does not hold up the others.
  mutable std::mutex lock;
  std::condition_variable stall_cv;
  // Counts the calls of release_stalls(). A stalled request waits for the number to differ from
  // the one it saw, so a release frees those already waiting and not the ones that stall later.
  long long stall_generation = 0;
  bool stopping = false;

  std::string jwt_secret;
  std::string anon_key;
  std::string publishable_key;
  std::string api_key = "test-anthropic-key";
  long long token_lifetime = 3600;
  // Seconds after its first use in which a spent refresh token can still be exchanged; a later
  // reuse ends the whole session family.
  long long reuse_interval = 10;
  // Seconds since sign-in. Here and in inactivity_timeout, 0 turns the limit off.
  long long session_timebox = 0;
  long long inactivity_timeout = 0;
  std::set<std::string> models = {"claude-sonnet-4-6", "claude-sonnet-4-5", "claude-opus-4-5",
                                  "claude-haiku-4-5"};

  std::vector<User> users;
  // Keyed by the token text. std::map does not move its elements on insert; refresh() relies on
  // that, as it keeps a reference to the old token while new_refresh_token() adds the next.
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, AuthSession> sessions;
  std::map<std::string, TableDef> tables;
  std::map<std::string, Scripted> insight_replies;
  json messages_content = json::array({{{"type", "text"}, {"text", "Nice focus."}}});
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (body, type)
  std::vector<FaultEntry> faults;
  std::vector<RecordedRequest> recorded;
  // Distinct client address and port pairs. Requests over one kept-alive connection share a pair,
  // which is how connection_count() can show whether a client reuses its connections.
  std::set<std::string> peers;

  // ---- tokens (lock held) ----
  std::string sign(const json& claims) const {
    // Builds header.payload.signature, each part in base64url, with the MAC taken over the first
    // two and the dot between them. verify() recomputes the MAC over that same text, so the two
    // must change together.
    const std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string body = b64url(claims.dump());
    return head + "." + body + "." + b64url(hmac_sha256(jwt_secret, head + "." + body));
  }

  // The claims of a token signed here, or nothing when the signature fails.
  std::optional<json> verify(const std::string& token) const {
    // The signature covers what lies before the last dot, and the payload lies between the first
    // and the last. Expiry is left to the callers, because each answers an expired token with its
    // own error.
    const auto d1 = token.find('.');
    const auto d2 = token.rfind('.');
    // Equal positions mean a single dot, so there is no separate payload and signature.
    if (d1 == std::string::npos || d1 == d2) return std::nullopt;
    const std::string signed_part = token.substr(0, d2);
    // The MACs are compared as base64url text, and the payload is decoded only once they agree.
    if (b64url(hmac_sha256(jwt_secret, signed_part)) != token.substr(d2 + 1)) return std::nullopt;
    auto payload = b64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!payload) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value for which is_object() is false,
    // so one test covers broken JSON and JSON of another kind. The request handlers parse their
    // bodies the same way.
    auto claims = json::parse(*payload, nullptr, false);
    if (!claims.is_object()) return std::nullopt;
    return claims;
  }

  // The pointer leads into the users vector, and add_user() may move its elements. Use it only
  // while the same lock is held.
  User* find_user_by_id(const std::string& id) {
    for (auto& u : users) {
      if (u.id == id) return &u;
    }
    return nullptr;
  }

  // Only the id and the e-mail come from the user; the times and the metadata are constants.
  json user_json(const User& u) const {
    return json{{"id", u.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", u.email},
                {"email_confirmed_at", "2025-01-01T00:00:00Z"},
                {"phone", ""},
                {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                {"user_metadata", json::object()},
                {"created_at", "2025-01-01T00:00:00Z"},
                {"updated_at", "2025-01-01T00:00:00Z"}};
  }

  // The claims the service puts in every user token; the sign-in method and
  // time stay those of the session through its refreshes.
  std::string access_token(const User& u, const std::string& session_id, long long exp) const {
    const auto session = sessions.find(session_id);
    // make_access_token() signs for a session id that is not stored, and the sign-in time is then
    // 0.
    const long long signed_in = session != sessions.end() ? session->second.created_at : 0;
    return sign(json{{"iss", "http://127.0.0.1:" + std::to_string(port) + "/auth/v1"},
                     {"sub", u.id},
                     {"aud", "authenticated"},
                     {"exp", exp},
                     {"iat", now_seconds()},
                     {"email", u.email},
                     {"phone", ""},
                     {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                     {"user_metadata", json::object()},
                     {"role", "authenticated"},
                     {"aal", "aal1"},
                     {"amr", json::array({{{"method", "password"}, {"timestamp", signed_in}}})},
                     {"session_id", session_id},
                     {"is_anonymous", false}});
  }

  json session_reply(const User& u, const std::string& session_id, const std::string& refresh) {
    // Computed once, so that expires_at in the reply and the exp claim inside the token agree.
    const long long exp = now_seconds() + token_lifetime;
    return json{{"access_token", access_token(u, session_id, exp)},
                {"token_type", "bearer"},
                {"expires_in", token_lifetime},
                {"expires_at", exp},
                {"refresh_token", refresh},
                {"user", user_json(u)}};
  }

  // Stores the token and makes it the session's active one. sessions[session_id] would create an
  // entry for an unknown id, so the session has to be stored first, as auth_token() does.
  std::string new_refresh_token(const std::string& user_id, const std::string& session_id,
                                const std::string& parent) {
    std::string token = random_token(12);
    refresh_tokens[token] =
        RefreshToken{user_id, session_id, parent, false, clock->epoch_seconds()};
    sessions[session_id].active = token;
    return token;
  }

  // ---- request plumbing ----
  bool key_known(const std::string& key) const {
    // An empty key is unknown even when the seed sets an empty publishable key.
    return !key.empty() && (key == anon_key || key == publishable_key);
  }

  // On false the 401 has already been written, so the caller must return without touching the
  // reply.
  bool check_apikey(const httplib::Request& req, httplib::Response& res) const {
    if (!req.has_header("apikey")) {
      reply(res, 401,
            {{"message", "No API key found in request"},
             {"hint", "No `apikey` request header or url param was found."}});
      return false;
    }
    if (!key_known(req.get_header_value("apikey"))) {
      reply(res, 401,
            {{"message", "Invalid API key"},
             {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
      return false;
    }
    return true;
  }

  // The scheme matches in any letter case. "Bearer " with nothing behind it is 7 characters long
  // and counts as no token.
  static std::optional<std::string> bearer(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    if (h.size() > 7 && support::to_lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
    return std::nullopt;
  }

  // An auth error in the body format the request asked for: clients that
  // send X-Supabase-Api-Version 2024-01-01 or later get {code, message} with
  // the error code as `code`; older ones get {code: status, error_code, msg}.
  static void auth_fail(const httplib::Request& req, httplib::Response& res, int status,
                        const std::string& error_code, const std::string& message) {
    const std::string version = req.get_header_value("X-Supabase-Api-Version");
    res.set_header("x-sb-error-code", error_code);
    // ISO dates sort correctly as text, so the version can be compared as a string.
    // parse_instant() then rules out text that merely sorts later: "latest" is greater than
    // "2024-01-01" but is no date, and gets the older body.
    if (!version.empty() && version >= "2024-01-01" && parse_instant(version)) {
      // Names the version that was served, which may be earlier than the one the client asked for.
      res.set_header("X-Supabase-Api-Version", "2024-01-01");
      reply(res, status, {{"code", error_code}, {"message", message}});
    } else {
      reply(res, status, auth_error(status, error_code, message));
    }
  }

  // ---- auth routes (lock held) ----
  void auth_token(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    const std::string grant = req.get_param_value("grant_type");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      auth_fail(req, res, 400, "bad_json", "Could not parse request body as JSON");
      return;
    }
    if (grant == "password") {
      const std::string email = body.value("email", "");
      const std::string password = body.value("password", "");
      for (const auto& u : users) {
        // A wrong password does not end the loop, so two users with the same e-mail are both
        // tried. An unknown e-mail and a wrong password end in the same invalid_credentials reply
        // below.
        if (support::to_lower(u.email) == support::to_lower(email) && u.password == password &&
            !password.empty()) {
          // Tested after the password, so a banned user with a wrong password gets
          // invalid_credentials instead.
          if (u.banned) {
            auth_fail(req, res, 400, "user_banned", "User is banned");
            return;
          }
          const std::string sid = new_uuid();
          AuthSession fresh;
          fresh.user_id = u.id;
          fresh.created_at = fresh.refreshed_at = now_seconds();
          sessions[sid] = fresh;
          // The session has to be in the map by now: new_refresh_token() writes its active token
          // there, and access_token() reads the sign-in time from it.
          reply(res, 200, session_reply(u, sid, new_refresh_token(u.id, sid, "")));
          return;
        }
      }
      auth_fail(req, res, 400, "invalid_credentials", "Invalid login credentials");
      return;
    }
    if (grant == "refresh_token") return refresh(req, res, body);
    auth_fail(req, res, 400, "validation_failed", "unsupported_grant_type");
  }

  // Exchanges a refresh token for a new pair. An unspent token is marked revoked and replaced by a
  // child that names it as parent. A spent one gets the active token again, gets another child
  // within the reuse interval, or ends the session family. The checks run from token to user to
  // session to time limits, and the first that fails decides the error.
  void refresh(const httplib::Request& req, httplib::Response& res, const json& body) {
    const json given = body.contains("refresh_token") ? body["refresh_token"] : json("");
    const std::string token = given.is_string() ? given.get<std::string>() : "";
    if (token.empty()) {
      // The one refresh refusal in the OAuth-style body.
      reply(res, 400,
            {{"error", "invalid_request"}, {"error_description", "refresh_token required"}});
      return;
    }
    // Any other token it cannot find, whatever its length or format, is
    // refresh_token_not_found.
    auto it = refresh_tokens.find(token);
    // Signing out takes a session's tokens away, so a token of a revoked session gets the same
    // answer as one that was never issued.
    if (it == refresh_tokens.end() || sessions[it->second.session_id].revoked) {
      auth_fail(req, res, 400, "refresh_token_not_found",
                "Invalid Refresh Token: Refresh Token Not Found");
      return;
    }
    RefreshToken& rt = it->second;
    User* user = find_user_by_id(rt.user_id);
    if (user == nullptr) {  // a deleted user's tokens go with it
      auth_fail(req, res, 400, "refresh_token_not_found",
                "Invalid Refresh Token: Refresh Token Not Found");
      return;
    }
    if (user->banned) {
      auth_fail(req, res, 400, "user_banned", "Invalid Refresh Token: User Banned");
      return;
    }
    AuthSession& session = sessions[rt.session_id];
    if (session.orphaned) {
      auth_fail(req, res, 400, "session_not_found",
                "Invalid Refresh Token: No Valid Session Found");
      return;
    }
    const long long now = now_seconds();
    const double exact_now = clock->epoch_seconds();
    // The last second still counts: with a time-box of 3600 and a sign-in at 1000, a refresh at
    // 4600 passes and one at 4601 is refused.
    if (session.expired || (session_timebox > 0 && now > session.created_at + session_timebox)) {
      auth_fail(req, res, 400, "session_expired", "Invalid Refresh Token: Session Expired");
      return;
    }
    // Idle time starts at the later of the session's last refresh and the token's own issue or
    // first use, so a token handed out recently is not refused because of an older session time.
    if (inactivity_timeout > 0 &&
        exact_now > std::max(static_cast<double>(session.refreshed_at), rt.changed_at) +
                        static_cast<double>(inactivity_timeout)) {
      auth_fail(req, res, 400, "session_expired",
                "Invalid Refresh Token: Session Expired (Inactivity)");
      return;
    }
    const std::string sid = rt.session_id;
    std::string issued;
    // Sends the token into the branch below, where a revoked family has no unspent active token
    // left and so ends in refresh_token_already_used.
    if (session.family_revoked) rt.revoked = true;
    if (rt.revoked) {
      auto active = refresh_tokens.find(session.active);
      // Say A was exchanged for B. If A returns while B is unspent, B is handed out again, however
      // long ago that was. If B has since been exchanged for C, the active token's parent is B and
      // not A, so the reuse interval decides.
      if (active != refresh_tokens.end() && !active->second.revoked &&
          active->second.parent == token) {
        // The client lost the reply of its last refresh: it gets the active
        // token again rather than a new one.
        issued = session.active;
      } else if (session.family_revoked ||
                 exact_now > rt.changed_at + static_cast<double>(reuse_interval)) {
        // Every token of the session is revoked: none is honoured again.
        for (auto& [t, r] : refresh_tokens) {
          if (r.session_id == sid) r.revoked = true;
        }
        session.family_revoked = true;
        auth_fail(req, res, 400, "refresh_token_already_used",
                  "Invalid Refresh Token: Already Used");
        return;
      }
    }
    // Reached by an unspent token, or by a spent one inside the reuse interval that is not the
    // active token's parent. With an interval of 10 and a first use at 100.0, a repeat at 110.0
    // still gets a new child and one at 110.5 has been refused above.
    if (issued.empty()) {
      // A spent token keeps its changed_at, so the interval runs from the first use and repeats do
      // not extend it.
      if (!rt.revoked) {
        rt.revoked = true;
        rt.changed_at = exact_now;
      }
      issued = new_refresh_token(user->id, sid, token);
    }
    session.refreshed_at = now;
    reply(res, 200, session_reply(*user, sid, issued));
  }

  // The claims of a valid, unexpired user token whose user and session
  // exist, or an error reply.
  std::optional<json> auth_claims(const httplib::Request& req, httplib::Response& res) {
    auto token = bearer(req);
    if (!token) {
      auth_fail(req, res, 401, "no_authorization", "This endpoint requires a valid Bearer token");
      return std::nullopt;
    }
    auto claims = verify(*token);
    if (!claims) {
      auth_fail(req, res, 403, "bad_jwt",
                "invalid JWT: unable to parse or verify signature, token signature is invalid: "
                "signature is invalid");
      return std::nullopt;
    }
    // exp equal to the current second already counts as expired, and a missing exp reads as 0, so
    // it is expired too.
    if (claims->value("exp", 0LL) <= now_seconds()) {
      auth_fail(req, res, 403, "bad_jwt",
                "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                "token is expired");
      return std::nullopt;
    }
    if (!claims->contains("sub") || !(*claims)["sub"].is_string()) {
      auth_fail(req, res, 403, "bad_jwt", "invalid claim: missing sub claim");
      return std::nullopt;
    }
    if (find_user_by_id((*claims)["sub"].get<std::string>()) == nullptr) {
      auth_fail(req, res, 403, "user_not_found", "User from sub claim in JWT does not exist");
      return std::nullopt;
    }
    const std::string sid = claims->value("session_id", "");
    // A token without a session_id claim skips the session test.
    if (!sid.empty()) {
      auto it = sessions.find(sid);
      // expired and family_revoked are not tested: they stop refreshes, while an access token
      // already issued runs until its exp.
      if (it == sessions.end() || it->second.revoked || it->second.orphaned) {
        auth_fail(req, res, 403, "session_not_found",
                  "Session from session_id claim in JWT does not exist");
        return std::nullopt;
      }
    }
    return claims;
  }

  void auth_user(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    auto claims = auth_claims(req, res);
    if (!claims) return;
    // The lookup cannot come back empty, since auth_claims() found this same user under the same
    // lock.
    reply(res, 200, user_json(*find_user_by_id((*claims)["sub"].get<std::string>())));
  }

  void auth_logout(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    if (scope != "global" && scope != "local" && scope != "others") {
      auth_fail(req, res, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
      return;
    }
    // The scope was checked before this, so an unsupported scope gives 400 even without a token.
    auto claims = auth_claims(req, res);
    if (!claims) return;
    const std::string sub = (*claims)["sub"].get<std::string>();
    const std::string sid = claims->value("session_id", "");
    for (auto& [id, s] : sessions) {
      if (s.user_id != sub) continue;
      // local ends the caller's own session, others ends the user's remaining sessions and global
      // ends both. Sessions are marked rather than erased, and refresh() and auth_claims() look at
      // the mark.
      if ((scope == "local" && id == sid) || (scope == "others" && id != sid) ||
          scope == "global") {
        s.revoked = true;
      }
    }
    res.status = 204;
  }

  // ---- tables (lock held) ----
  struct Role {
    // A default Role is anonymous. Otherwise sub is the user id that visible() compares with the
    // owner column.
    bool anon = true;
    std::string sub;
  };

  // Without a bearer token, or with one of the two public keys as bearer, the caller is anonymous;
  // a bad signature is a 401 and not a fall back to that role. Neither users nor sessions are
  // looked up, so a token keeps working on the tables until its exp, even after a sign-out.
  Role rest_role(const httplib::Request& req) const {
    auto token = bearer(req);
    // A non-JWT key as bearer (the sb_publishable_ kind) is the anon role.
    if (!token || key_known(*token)) return Role{};
    auto claims = verify(*token);
    if (!claims) fail(401, "PGRST301", "JWSError JWSInvalidSignature");
    // A token without exp passes here, whereas auth_claims() treats it as expired.
    if (claims->contains("exp") && (*claims)["exp"].is_number() &&
        (*claims)["exp"].get<long long>() <= now_seconds()) {
      fail(401, "PGRST303", "JWT expired");
    }
    if (claims->value("role", "") == "anon") return Role{};
    return Role{false, claims->value("sub", "")};
  }

  // route() has checked the "/rest/v1/" prefix, so the substr starts within the path. Whatever
  // follows the prefix has to be a table name exactly, or the reply is 404.
  TableDef& rest_table(const httplib::Request& req) {
    const std::string name = req.path.substr(std::string("/rest/v1/").size());
    auto it = tables.find(name);
    if (it == tables.end()) {
      fail(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
    }
    return it->second;
  }

  // Row-level security for both directions: rest_select() hides rows that fail this and
  // prepare_rows() refuses to insert them. A null owner matches nobody, and the anonymous role
  // sees no rows.
  static bool visible(const TableDef& t, const json& row, const Role& role) {
    if (role.anon) return false;
    return row.contains(t.owner) && row[t.owner].is_string() && row[t.owner] == role.sub;
  }

  static std::string table_name(const httplib::Request& req) {
    return req.path.substr(std::string("/rest/v1/").size());
  }

  // A substring search, so the type is also found among several in one Accept header.
  static bool wants_object(const httplib::Request& req) {
    return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") !=
           std::string::npos;
  }

  // At most nine digits are accepted, so stoul cannot overflow. An empty value, a sign or a blank
  // is refused with 400.
  static size_t count_param(const httplib::Request& req, const char* name) {
    const std::string v = req.get_param_value(name);
    static const std::regex digits("^[0-9]{1,9}$");
    if (!std::regex_match(v, digits)) {
      fail(400, "PGRST100", std::string("\"failed to parse ") + name + " parameter (" + v + ")\"");
    }
    return std::stoul(v);
  }

  // One filter `op.value` on a column, with an optional `not.`.
  struct Filter {
    // Leads into the table's columns, so a Filter must not outlive the lock under which it was
    // parsed.
    const ColumnDef* column;
    std::string op;
    bool negated = false;
    std::vector<json> values;  // typed; `is` keeps its keyword as text
  };

  // Reads `not.` if present, then the operator up to the next dot; the rest is the argument, so
  // `eq.1.5` keeps "1.5" whole. On an integer column `not.gte.5` gives negated true, op gte and
  // the value 5. Without a dot the operator is empty, which is not in kOps, and the filter is
  // refused.
  Filter parse_filter(const TableDef& t, const std::string& table, const std::string& key,
                      const std::string& raw) {
    const ColumnDef* c = t.column(key);
    if (c == nullptr) fail(400, "42703", "column " + table + "." + key + " does not exist");
    Filter f{c, "", false, {}};
    std::string v = raw;
    if (v.rfind("not.", 0) == 0) {
      f.negated = true;
      v = v.substr(4);
    }
    const auto dot = v.find('.');
    f.op = dot == std::string::npos ? "" : v.substr(0, dot);
    const std::string arg = dot == std::string::npos ? "" : v.substr(dot + 1);
    static const std::set<std::string> kOps = {"eq", "neq", "gt", "gte", "lt", "lte", "in", "is"};
    if (!kOps.count(f.op)) fail(400, "PGRST100", "\"failed to parse filter (" + raw + ")\"");
    if (f.op == "is") {
      const std::string k = support::to_lower(arg);
      if (k != "null" && k != "true" && k != "false" && k != "unknown")
        fail(400, "PGRST100", "\"failed to parse filter (" + raw + ")\"");
      f.values.push_back(k);
    } else if (f.op == "in") {
      if (arg.size() < 2 || arg.front() != '(' || arg.back() != ')')
        fail(400, "PGRST100", "\"failed to parse filter (" + raw + ")\"");
      for (const auto& item : split_list(arg.substr(1, arg.size() - 2)))
        f.values.push_back(to_column(*c, item));
    } else {
      // Typed like a stored value, so `eq.abc` on an integer column fails with 22P02 before a row
      // is compared, and an instant in another zone matches the same moment stored in UTC.
      f.values.push_back(to_column(*c, arg));
    }
    return f;
  }

  static bool matches(const Filter& f, const json& row) {
    const json& have = row[f.column->name];
    bool result;
    if (f.op == "is") {
      const std::string k = f.values[0].get<std::string>();
      if (k == "null" || k == "unknown") {
        result = have.is_null();
      } else {
        // NULL is neither true nor false, so `is.false` does not match it but `not.is.false` does.
        // For that reason `is` is handled ahead of the general NULL rule below.
        result = have.is_boolean() && have.get<bool>() == (k == "true");
      }
      return f.negated ? !result : result;
    }
    if (have.is_null()) return false;  // NULL compares to nothing, negated or not
    if (f.op == "in") {
      result = false;
      for (const auto& v : f.values)
        if (!v.is_null() && compare(*f.column, have, v) == 0) result = true;
    } else {
      if (f.values[0].is_null()) return false;
      const int c = compare(*f.column, have, f.values[0]);
      // The last branch is lte: parse_filter() admits no operator outside kOps, and `is` and `in`
      // are dealt with above.
      result = f.op == "eq"    ? c == 0
               : f.op == "neq" ? c != 0
               : f.op == "gt"  ? c > 0
               : f.op == "gte" ? c >= 0
               : f.op == "lt"  ? c < 0
                               : c <= 0;
    }
    return f.negated ? !result : result;
  }

  std::vector<std::string> select_columns(const TableDef& t, const std::string& table,
                                          const httplib::Request& req) {
    std::vector<std::string> columns;
    const std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
    for (const auto& col : split_list(select)) {
      if (col == "*") {
        // A name may come up twice, as in `*,id`. answer_rows() writes the values into an object
        // by key, so the repeat has no effect.
        for (const auto& c : t.columns) columns.push_back(c.name);
      } else if (!col.empty()) {
        if (!t.column(col)) fail(400, "42703", "column " + table + "." + col + " does not exist");
        columns.push_back(col);
      }
    }
    return columns;
  }

  // Picks, orders and cuts the visible rows, then answers as an array or,
  // for Accept: application/vnd.pgrst.object+json, as the one row.
  void answer_rows(const httplib::Request& req, httplib::Response& res, int status,
                   const TableDef& t, const json& rows, const std::vector<std::string>& columns) {
    json out = json::array();
    for (const auto& row : rows) {
      json picked = json::object();
      // A row stored before set_columns() added a column has no entry for it, and the column then
      // reads as null.
      for (const auto& c : columns) picked[c] = row.contains(c) ? row[c] : json(nullptr);
      out.push_back(picked);
    }
    (void)t;
    if (wants_object(req)) {
      // Asking for one object fails on an empty result as well as on several rows.
      if (out.size() != 1) {
        fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
             "The result contains " + std::to_string(out.size()) + " rows");
      }
      reply(res, status, out[0]);
      return;
    }
    res.set_header("Content-Range",
                   out.empty() ? std::string("*/*") : "0-" + std::to_string(out.size() - 1) + "/*");
    reply(res, status, out);
  }

  // Parses the query first, then filters, sorts, cuts and finally picks the selected columns.
  // Because the picking comes last, a request can filter or order by a column it does not select.
  void rest_select(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    const Role role = rest_role(req);
    TableDef& t = rest_table(req);
    const std::string name = table_name(req);
    const auto columns = select_columns(t, name, req);

    std::vector<Filter> filters;
    std::optional<size_t> limit;
    size_t offset = 0;
    // The sort keys in the order given, each with the words that followed the column name. An
    // earlier key decides before a later one is looked at.
    std::vector<std::pair<const ColumnDef*, std::vector<std::string>>> order;
    for (const auto& [key, value] : req.params) {
      // select has been read by select_columns() and columns concerns inserts, so neither is a
      // filter on a column.
      if (key == "select" || key == "columns") continue;
      if (key == "limit") {
        limit = count_param(req, "limit");
      } else if (key == "offset") {
        offset = count_param(req, "offset");
      } else if (key == "order") {
        for (const auto& term : split_list(value)) {
          std::vector<std::string> parts;
          // Cuts the term at its dots: "year.desc.nullslast" gives three parts. For the last part
          // q is the end of the term, so p moves past it and the loop ends. Even an empty term
          // gives one empty part, so parts[0] exists.
          for (size_t p = 0, q; p <= term.size(); p = q + 1) {
            q = term.find('.', p);
            if (q == std::string::npos) q = term.size();
            parts.push_back(term.substr(p, q - p));
          }
          const ColumnDef* c = t.column(parts[0]);
          if (!c) fail(400, "42703", "column " + name + "." + parts[0] + " does not exist");
          for (size_t i = 1; i < parts.size(); ++i) {
            static const std::set<std::string> kWords = {"asc", "desc", "nullsfirst", "nullslast"};
            if (!kWords.count(parts[i]))
              fail(400, "PGRST100", "\"failed to parse order (" + value + ")\"");
          }
          order.emplace_back(c, std::vector<std::string>(parts.begin() + 1, parts.end()));
        }
      } else {
        filters.push_back(parse_filter(t, name, key, value));
      }
    }

    json rows = json::array();
    for (const auto& row : t.rows) {
      if (!visible(t, row, role)) continue;
      bool ok = true;
      for (const auto& f : filters) ok = ok && matches(f, row);
      if (ok) rows.push_back(row);
    }
    // The sort is stable, so rows that tie on the keys stay in insertion order. Without an order
    // parameter the comparison is false for each pair, and the rows keep their stored order.
    std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) {
      for (const auto& [c, words] : order) {
        const bool desc = std::find(words.begin(), words.end(), "desc") != words.end();
        bool nulls_first = desc;  // Postgres puts NULL last ascending, first descending
        if (std::find(words.begin(), words.end(), "nullsfirst") != words.end()) nulls_first = true;
        if (std::find(words.begin(), words.end(), "nullslast") != words.end()) nulls_first = false;
        const json &x = a[c->name], &y = b[c->name];
        // Exactly one side is null here. a goes first if it is the null and nulls lead, or if it
        // is not the null and nulls trail.
        if (x.is_null() != y.is_null()) return x.is_null() == nulls_first;
        // Both are null, so this key is a tie and the next one decides.
        if (x.is_null()) continue;
        const int r = compare(*c, x, y);
        if (r != 0) return desc ? r > 0 : r < 0;
      }
      return false;
    });
    json cut = json::array();
    // limit counts the rows kept after the offset: offset 2 with limit 3 takes the indices 2, 3
    // and 4. An offset past the end gives an empty array.
    for (size_t i = offset; i < rows.size() && (!limit || cut.size() < *limit); ++i)
      cut.push_back(rows[i]);
    answer_rows(req, res, 200, t, cut, columns);
  }

  // The rows of one insert, typed, defaulted and checked; nothing is stored
  // unless every row passes. `role` absent: seeding, no row-level security.
  json prepare_rows(TableDef& t, const std::string& name, const json& body,
                    const std::optional<std::vector<std::string>>& given_columns,
                    bool missing_default, const std::optional<Role>& role) {
    // keys says which columns the statement fills. It comes from the columns parameter when there
    // is one; otherwise the first row sets it and the others must have the same keys.
    std::vector<std::string> keys;
    if (given_columns) {
      keys = *given_columns;
    } else {
      std::vector<std::string> first;
      for (const auto& row : body) {
        if (!row.is_object()) fail(400, "PGRST102", "All object keys must match");
        std::vector<std::string> these;
        for (auto it = row.begin(); it != row.end(); ++it) these.push_back(it.key());
        std::sort(these.begin(), these.end());
        // Recognises the first row by its address; the rows after it are compared with its sorted
        // keys.
        if (&row == &body[0]) {
          first = these;
        } else if (these != first) {
          fail(400, "PGRST102", "All object keys must match");
        }
      }
      keys = first;
    }
    // Done before a value is typed, so an unknown column is reported ahead of a bad value in the
    // same request.
    for (const auto& k : keys) {
      if (!t.column(k))
        fail(400, "PGRST204",
             "Could not find the '" + k + "' column of '" + name + "' in the schema cache");
    }
    auto fallback = [&](const ColumnDef& c) -> json {
      switch (c.fallback) {
        case Default::uuid:
          return new_uuid();
        case Default::now:
          // Built from whole seconds, so the stored text has no fraction.
          return format_instant(now_seconds() * 1000000);
        case Default::yes:
          return true;
        case Default::none:
          break;
      }
      return nullptr;
    };
    json full_rows = json::array();
    for (const auto& row : body) {
      if (!row.is_object()) fail(400, "PGRST102", "All object keys must match");
      json full = json::object();
      for (const auto& c : t.columns) {
        // A key present in the row is typed from its value, and an explicit null stays null. A
        // column listed but absent from the row becomes null, or its default under
        // `missing=default`. A column that is not listed gets its default.
        const bool listed = std::find(keys.begin(), keys.end(), c.name) != keys.end();
        if (listed && row.contains(c.name)) {
          full[c.name] = to_column(c, row[c.name]);
        } else if (listed && !missing_default) {
          full[c.name] = nullptr;
        } else {
          full[c.name] = fallback(c);
        }
      }
      full_rows.push_back(std::move(full));
    }
    // Postgres checks row-level security, then NOT NULL and CHECK per row,
    // then the foreign keys at the end of the statement.
    for (const auto& full : full_rows) {
      if (role && !visible(t, full, *role)) {
        fail(role->anon ? 401 : 403, "42501",
             "new row violates row-level security policy for table \"" + name + "\"");
      }
      for (const auto& c : t.columns) {
        if (c.not_null && full[c.name].is_null()) {
          fail(400, "23502",
               "null value in column \"" + c.name + "\" of relation \"" + name +
                   "\" violates not-null constraint",
               failing_row(t.columns, full));
        }
      }
      for (const auto& c : t.columns) {
        const json& v = full[c.name];
        // As in SQL, a null passes a CHECK constraint; not_null is what forbids it.
        if (v.is_null()) continue;
        bool ok = true;
        // get<std::string>() throws for a value that is not a string, so one_of belongs on columns
        // whose stored form is text.
        if (!c.one_of.empty())
          ok = std::find(c.one_of.begin(), c.one_of.end(), v.get<std::string>()) != c.one_of.end();
        if (c.min && v.get<double>() < static_cast<double>(*c.min)) ok = false;
        if (c.max && v.get<double>() > static_cast<double>(*c.max)) ok = false;
        if (!ok) {
          fail(400, "23514",
               "new row for relation \"" + name + "\" violates check constraint \"" + name + "_" +
                   c.name + "_check\"",
               failing_row(t.columns, full));
        }
      }
    }
    for (const auto& full : full_rows) {
      for (const auto& c : t.columns) {
        if (c.references.empty() || full[c.name].is_null()) continue;
        // The key pairs the id with the row's owner: a row names only its
        // own user's project or client.
        const TableDef& target = tables[c.references];
        const bool found = std::any_of(target.rows.begin(), target.rows.end(), [&](const json& r) {
          return r.contains("id") && r["id"] == full[c.name] && r.contains(target.owner) &&
                 r[target.owner] == full[t.owner];
        });
        if (!found) {
          fail(409, "23503",
               "insert or update on table \"" + name + "\" violates foreign key constraint \"" +
                   name + "_" + c.name + "_fkey\"",
               "Key (" + c.name + ")=(" + full[c.name].get<std::string>() +
                   ") is not present in table \"" + c.references + "\".");
        }
      }
    }
    return full_rows;
  }

  void rest_insert(const httplib::Request& req, httplib::Response& res) {
    if (!check_apikey(req, res)) return;
    const Role role = rest_role(req);
    TableDef& t = rest_table(req);
    const std::string name = table_name(req);

    json body = json::parse(req.body, nullptr, false);
    // One object is wrapped so that it takes the same path as a batch. An empty array is also
    // accepted; it stores nothing and answers 201.
    if (body.is_object()) body = json::array({body});
    if (!body.is_array()) fail(400, "PGRST102", "Empty or invalid json");
    std::optional<std::vector<std::string>> given;
    if (req.has_param("columns")) given = split_list(req.get_param_value("columns"));
    const std::string prefer = req.get_header_value("Prefer");
    const json stored = prepare_rows(t, name, body, given,
                                     prefer.find("missing=default") != std::string::npos, role);
    for (const auto& row : stored) t.rows.push_back(row);
    // Without this preference the reply is a bare 201 and the select parameter is not read.
    if (prefer.find("return=representation") != std::string::npos) {
      answer_rows(req, res, 201, t, stored, select_columns(t, name, req));
    } else {
      res.status = 201;
    }
  }

  // ---- function and Messages API (lock held) ----
  void generate_insight(const httplib::Request& req, httplib::Response& res) {
    // Checks the signature and the expiry and nothing else: no apikey header is needed, and no
    // user or session is looked up.
    auto token = bearer(req);
    auto claims = token ? verify(*token) : std::nullopt;
    if (!claims || claims->value("exp", 0LL) <= now_seconds()) {
      reply(res, 401, {{"code", 401}, {"message", "Invalid JWT"}});
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    const std::string type = body.is_object() ? body.value("type", "") : "";
    auto it = insight_replies.find(type);
    if (it == insight_replies.end()) {
      // A type for which no reply was scripted answers 200 with `skipped`, so a test that wants an
      // insight has to provide one through the seed or script_insight().
      reply(res, 200, {{"skipped", "not_enough_data"}});
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
  }

  // Validates in a fixed order and reports the first failure: key, version header, JSON, model
  // field, max_tokens, messages, fields the version refuses, and last whether the model is known.
  // The request id in an error body is the one sent in the header.
  void messages(const httplib::Request& req, httplib::Response& res) {
    const std::string request_id = "req_" + random_hex(12);
    res.set_header("request-id", request_id);
    auto error = [&](int status, const std::string& type, const std::string& message) {
      reply(res, status,
            {{"type", "error"},
             {"error", {{"type", type}, {"message", message}}},
             {"request_id", request_id}});
    };
    // The key comes as x-api-key or, from newer SDKs, as a bearer token.
    std::optional<std::string> key;
    if (req.has_header("x-api-key"))
      key = req.get_header_value("x-api-key");
    else
      key = bearer(req);
    if (!key) {
      error(401, "authentication_error", "x-api-key header is required");
      return;
    }
    // With an empty api_key configured, each request is refused, one that sends an empty key
    // included.
    if (*key != api_key || api_key.empty()) {
      error(401, "authentication_error", "invalid x-api-key");
      return;
    }
    if (!req.has_header("anthropic-version")) {
      error(400, "invalid_request_error", "anthropic-version: header is required");
      return;
    }
    // The documented versions; the service's wording for an unknown one is
    // not documented, its type is.
    const std::string version = req.get_header_value("anthropic-version");
    static const std::set<std::string> kVersions = {"2023-01-01", "2023-06-01", "2026-10-21"};
    if (!kVersions.count(version)) {
      error(400, "invalid_request_error",
            "anthropic-version: \"" + version + "\" is not a valid version");
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      error(400, "invalid_request_error", "The request body is not valid JSON.");
      return;
    }
    if (!body.contains("model") || !body["model"].is_string()) {
      error(400, "invalid_request_error", "model: Field required");
      return;
    }
    if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
        body["max_tokens"].get<long long>() < 1) {
      error(400, "invalid_request_error", "max_tokens: Field required");
      return;
    }
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
      error(400, "invalid_request_error", "messages: at least one message is required");
      return;
    }
    for (size_t i = 0; i < body["messages"].size(); ++i) {
      const json& m = body["messages"][i];
      const std::string at = "messages." + std::to_string(i);
      const json role = m.is_object() && m.contains("role") ? m["role"] : json();
      // An entry that is no object, or has no role, gave a null role above. Null differs from both
      // strings, so it is reported as a role error.
      if (role != "user" && role != "assistant") {
        error(400, "invalid_request_error", at + ".role: Input should be 'user' or 'assistant'");
        return;
      }
      // m is an object by now, since anything else has failed on its role.
      const json content = m.contains("content") ? m["content"] : json();
      if (!content.is_string() && !content.is_array()) {
        error(400, "invalid_request_error", at + ".content: Field required");
        return;
      }
    }
    // The three sampling fields are refused under this version and ignored under the two earlier
    // ones.
    if (version == "2026-10-21") {
      for (const char* gone : {"temperature", "top_p", "top_k"}) {
        if (body.contains(gone)) {
          error(400, "invalid_request_error",
                std::string(gone) + ": Extra inputs are not permitted");
          return;
        }
      }
    }
    if (!models.count(body["model"].get<std::string>())) {
      error(404, "not_found_error", "model: " + body["model"].get<std::string>());
      return;
    }
    // content is whatever set_messages_content() stored last; the usage numbers are constants and
    // not a count of the text.
    reply(res, 200,
          {{"id", "msg_" + random_hex(12)},
           {"type", "message"},
           {"role", "assistant"},
           {"model", body["model"]},
           {"content", messages_content},
           {"stop_reason", "end_turn"},
           {"stop_sequence", nullptr},
           {"usage", {{"input_tokens", 42}, {"output_tokens", 12}}}});
  }

  // ---- dispatch ----
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Filled with a copy, so the sleeping and waiting below can happen after the lock is released.
    std::optional<Fault> fault;
    {
      std::lock_guard<std::mutex> g(lock);
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      for (const auto& p : req.params) r.params.insert(p);
      for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
      r.body = req.body;
      r.peer = req.remote_addr + ":" + std::to_string(req.remote_port);
      peers.insert(r.peer);
      // Recorded before a fault is chosen, so requests() also shows those that were stalled,
      // dropped or refused by a fault.
      recorded.push_back(std::move(r));
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) &&
            req.path.rfind(it->prefix, 0) == 0) {
          // Has to be copied before the erase on the next step destroys the entry.
          fault = it->fault;
          // An entry with times 2 serves two requests: 2 drops to 1, then 1 to 0 and it is erased.
          // The erase invalidates the iterator, so the break has to follow.
          if (it->times > 0 && --it->times == 0) faults.erase(it);
          break;
        }
      }
    }
    // The route does its work first and the trouble hits the reply alone. Only delay and close
    // count in this branch; a status, stall or auth error combined with after_route has no effect.
    if (fault && fault->after_route) {
      route(req, res);
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->close) drop_reply(res);
      return;
    }
    if (fault) {
      // A slow answer keeps the request in flight while other callers arrive.
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->stall) {
        std::unique_lock<std::mutex> g(lock);
        // Read under the lock that wait_for() gives up only while it waits, so a release in
        // between cannot be missed. The 60 seconds bound a stall that nobody releases.
        const long long gen = stall_generation;
        stall_cv.wait_for(g, std::chrono::seconds(60),
                          [&] { return stopping || stall_generation != gen; });
        res.status = 503;
        return;
      }
      if (fault->close) return drop_reply(res);
      if (!fault->auth_error_code.empty()) {
        return auth_fail(req, res, fault->status, fault->auth_error_code, fault->body);
      }
      // Status 0 means there is no canned reply, so pass() and delayed() go on to the route.
      if (fault->status != 0) {
        res.status = fault->status;
        res.set_content(fault->body, fault->content_type);
        return;
      }
    }
    route(req, res);
  }

  // Status line and headers go out, then the connection drops.
  static void drop_reply(httplib::Response& res) {
    // Discards the body a route may already have set. The provider then promises 1024 bytes and
    // returns false at once, which makes httplib end the connection with the body missing.
    res.body.clear();
    res.status = 200;
    res.set_content_provider(1024, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    // Held for the whole dispatch, so requests are answered one at a time and a select cannot see
    // a half-stored insert.
    std::lock_guard<std::mutex> g(lock);
    const std::string& p = req.path;
    const bool post = req.method == "POST";
    const bool get = req.method == "GET";
    if (post && p == "/auth/v1/token") return auth_token(req, res);
    if (get && p == "/auth/v1/user") return auth_user(req, res);
    if (post && p == "/auth/v1/logout") return auth_logout(req, res);
    // Only GET and POST are handled for tables. Another method leaves this block and gets the 404
    // at the end.
    if (p.rfind("/rest/v1/", 0) == 0) {
      try {
        if (get) return rest_select(req, res);
        if (post) return rest_insert(req, res);
      } catch (const RestError& e) {
        return reply(res, e.status, e.body());
      }
    }
    if (post && p == "/functions/v1/generate-insight") return generate_insight(req, res);
    if (post && p == "/v1/messages") return messages(req, res);
    if (get) {
      // Looked up after the API routes, so a file served under the path of one of those GET routes
      // would not be reached.
      auto it = files.find(p);
      if (it != files.end()) {
        res.status = 200;
        res.set_content(it->second.first, it->second.second.c_str());
        return;
      }
    }
    reply(res, 404, {{"message", "no route " + req.method + " " + p}});
  }

  // Seeds and add_row: checked as an insert, without row-level security.
  void seed_row(const std::string& table, const json& row) {
    // Rows go in one by one through the same checks as an insert, so a row that refers to another
    // has to come after it.
    auto it = tables.find(table);
    if (it == tables.end()) throw std::invalid_argument("no table " + table);
    try {
      for (const auto& r :
           prepare_rows(it->second, table, json::array({row}), std::nullopt, false, std::nullopt))
        it->second.rows.push_back(r);
    } catch (const RestError& e) {
      // Turned into a standard exception that carries the row and the error body, so a bad seed or
      // add_row() fails at its source with the reason, and the program's catch of std::exception
      // can print it.
      throw std::invalid_argument("test backend: " + table + " row " + row.dump() + ": " +
                                  e.body().dump());
    }
  }
};

// Fills the state in order of dependence (secret, tables, column changes, users, rows), then binds
// and starts the server. The thread starts last, so no request can see a partly built state. A bad
// seed row or a port that cannot be bound throws.
TestBackend::TestBackend(const json& seed, int port, std::shared_ptr<const support::Clock> clock)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.clock = std::move(clock);
  // Needed before sign() makes the anon key. The key's claims are constants, so a seed that fixes
  // the secret also gets the same anon key on each run.
  m.jwt_secret = seed.value("jwt_secret", random_hex(32));
  m.anon_key =
      m.sign(json{{"iss", "supabase"}, {"role", "anon"}, {"iat", 1735689600}, {"exp", 4102444800}});
  m.publishable_key = seed.value("publishable_key", "sb_publishable_" + random_token(22));
  m.api_key = seed.value("api_key", m.api_key);
  m.token_lifetime = seed.value("token_lifetime_seconds", 3600LL);
  m.reuse_interval = seed.value("refresh_token_reuse_interval_seconds", 10LL);
  m.session_timebox = seed.value("session_timebox_seconds", 0LL);
  m.inactivity_timeout = seed.value("session_inactivity_timeout_seconds", 0LL);
  if (seed.contains("models")) m.models = seed["models"].get<std::set<std::string>>();

  // The second member is the owner column that visible() uses: user_id here, but id for profiles,
  // whose rows have the user's own id.
  m.tables["projects"] = {table_columns("projects"), "user_id"};
  m.tables["clients"] = {table_columns("clients"), "user_id"};
  m.tables["profiles"] = {table_columns("profiles"), "id"};
  m.tables["sessions"] = {table_columns("sessions"), "user_id"};
  m.tables["insights"] = {table_columns("insights"), "user_id"};

  if (seed.contains("columns")) {
    for (const auto& [table, cols] : seed["columns"].items()) {
      // set_columns() takes the lock itself, so the constructor must not hold it here.
      set_columns(table, cols.get<std::vector<std::string>>());
    }
  }
  // A dashboard whose column has another type: {"<table>": {"<column>": "text"}}.
  const json column_types = seed.value("column_types", json::object());
  for (const auto& [table, cols] : column_types.items()) {
    for (const auto& [col, type] : cols.items()) {
      static const std::map<std::string, Type> kTypes = {{"uuid", Type::uuid},
                                                         {"text", Type::text},
                                                         {"integer", Type::integer},
                                                         {"numeric", Type::numeric},
                                                         {"boolean", Type::boolean},
                                                         {"jsonb", Type::jsonb},
                                                         {"timestamptz", Type::timestamptz}};
      for (auto& c : m.tables[table].columns) {
        if (c.name != col) continue;
        // Happens before the rows are seeded, so their values are converted to the new type. An
        // unknown type name makes at() throw out of the constructor.
        c.type = kTypes.at(type.get<std::string>());
        // The column loses its foreign key, because its values need no longer have the form of the
        // uuid they pointed to.
        c.references.clear();
      }
    }
  }
  for (const auto& u : seed.value("users", json::array())) {
    m.users.push_back({u.value("id", new_uuid()), u.value("email", ""), u.value("password", ""),
                       u.value("banned", false)});
  }
  // Referenced tables first.
  for (const char* table : {"clients", "projects", "profiles", "sessions", "insights"}) {
    for (const auto& row : seed.value(table, json::array())) m.seed_row(table, row);
  }
  const json functions = seed.value("functions", json::object());
  for (const auto& [type, script] : functions.items()) {
    m.insight_replies[type] = {script.value("status", 200),
                               script.value("body", json::object()).dump()};
  }
  for (const auto& f : seed.value("faults", json::array())) {
    // Without a path the prefix "/" matches each request path, and times -1 keeps the fault until
    // clear_faults().
    m.faults.push_back(
        {f.value("method", ""), f.value("path", "/"), Fault::from_json(f), f.value("times", -1)});
  }

  // High enough that the server does not end a kept-alive connection by its request count, which
  // would raise what connection_count() reports.
  m.server.set_keep_alive_max_count(1000000);
  m.server.set_tcp_nodelay(true);  // no Nagle + delayed-ACK stall per reply
  // Stopping waits for idle kept-alive connections: keep that wait short.
  m.server.set_keep_alive_timeout(2);
  // An exception in a handler becomes a 500 with its text, for example when a JSON field has an
  // unexpected type and value() throws.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      impl_->handle(req, res);
    } catch (const std::exception& e) {
      reply(res, 500, {{"message", std::string("test backend: ") + e.what()}});
    }
  };
  // One handler takes five methods, so requests without a route are recorded too and can meet a
  // fault.
  m.server.Get(".*", handler);
  m.server.Post(".*", handler);
  m.server.Put(".*", handler);
  m.server.Patch(".*", handler);
  m.server.Delete(".*", handler);

  // Bound here and not in the thread, so the chosen port is known and a failure can be thrown to
  // the caller. Both ways of binding give -1 when they fail.
  m.port = port == 0 ? m.server.bind_to_any_port("127.0.0.1")
                     : (m.server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m.port <= 0) throw std::runtime_error("test backend: cannot listen on 127.0.0.1");
  m.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: wait for it. Every backend
  // test starts a server, so the wait is looked at often.
  wait_until([&] { return m.server.is_running(); }, std::chrono::seconds(5),
             std::chrono::milliseconds(1));
}

TestBackend::~TestBackend() {
  stop();
}

// Wakes the stalled requests before it stops the server, because the join waits for running
// handlers and a stall could otherwise hold it for up to 60 seconds. A second call finds nothing
// to join, so the destructor may follow an explicit stop().
void TestBackend::stop() {
  {
    // The lock is given back before the join below: a handler still waiting for it could not
    // finish, and the join would not return.
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stopping = true;
  }
  impl_->stall_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Returns when the server thread has ended; after stop() that thread is already joined and this
// returns at once.
void TestBackend::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
int TestBackend::port() const {
  return impl_->port;
}
std::string TestBackend::anon_key() const {
  return impl_->anon_key;
}
std::string TestBackend::publishable_key() const {
  return impl_->publishable_key;
}
// Locked, unlike anon_key(), because set_api_key() can change the value while the server runs.
std::string TestBackend::api_key() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->api_key;
}

// Returns the given id or a fresh UUID. E-mails are not checked for duplicates; a sign-in takes
// the first user whose e-mail and password both fit.
std::string TestBackend::add_user(const std::string& email, const std::string& password,
                                  std::optional<std::string> id) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->users.push_back({id.value_or(new_uuid()), email, password});
  return impl_->users.back().id;
}

// Applies to tokens issued from now on; those already handed out keep the exp they were signed
// with.
void TestBackend::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->token_lifetime = lifetime.count();
}

void TestBackend::revoke_sessions(const std::string& user_id) {
  end_sessions(user_id, SessionEnd::signed_out);
}

// The flags add up and are not cleared. If a session has several, refresh() tests revoked first,
// then orphaned, then expired. Signed-out and orphaned sessions also fail auth_claims(), while an
// expired one is refused only at its next refresh.
void TestBackend::end_sessions(const std::string& user_id, SessionEnd how) {
  std::lock_guard<std::mutex> g(impl_->lock);
  for (auto& [id, s] : impl_->sessions) {
    if (s.user_id != user_id) continue;
    if (how == SessionEnd::signed_out) s.revoked = true;
    if (how == SessionEnd::expired) s.expired = true;
    if (how == SessionEnd::orphaned) s.orphaned = true;
  }
}

// An unknown id is ignored. The ban shows at the next sign-in or refresh; access tokens already
// issued are not affected.
void TestBackend::ban_user(const std::string& user_id) {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (User* u = impl_->find_user_by_id(user_id)) u->banned = true;
}

std::string TestBackend::make_access_token(const std::string& user_id, long long exp) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  const User* u = impl_->find_user_by_id(user_id);
  if (u == nullptr) throw std::invalid_argument("no such user");
  // The session id is random and not stored. With an exp still ahead, the table routes accept the
  // token but the auth routes answer session_not_found. exp may also lie in the past, which gives
  // an expired token with a good signature.
  return impl_->access_token(*u, new_uuid(), exp);
}

void TestBackend::set_columns(const std::string& table, const std::vector<std::string>& columns) {
  // Known columns keep their types; others are nullable text.
  const auto known = table_columns(table);
  std::vector<ColumnDef> defs;
  for (const auto& name : columns) {
    auto it = std::find_if(known.begin(), known.end(),
                           [&](const ColumnDef& c) { return c.name == name; });
    defs.push_back(it != known.end() ? *it : ColumnDef{name});
  }
  // Replaces the definitions and leaves the stored rows as they are: a dropped column stays in
  // their data but can no longer be selected or filtered on.
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->tables[table].columns = std::move(defs);
}

// Throws std::invalid_argument for an unknown table or a row that breaks a constraint. A client
// has to be added before the project that names it, and a project before its sessions.
void TestBackend::add_row(const std::string& table, json row) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->seed_row(table, row);
}

// A copy in insertion order with no row-level security applied; an unknown table gives an empty
// array.
json TestBackend::rows(const std::string& table) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->tables.find(table);
  return it == impl_->tables.end() ? json::array() : it->second.rows;
}

void TestBackend::script_insight(const std::string& type, int status, const std::string& body) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->insight_replies[type] = {status, body};
}

void TestBackend::set_api_key(const std::string& key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->api_key = key;
}

void TestBackend::set_messages_text(const std::string& text) {
  set_messages_content(json::array({{{"type", "text"}, {"text", text}}}));
}

void TestBackend::set_messages_content(json content_blocks) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->messages_content = std::move(content_blocks);
}

void TestBackend::serve_file(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->files[path] = {std::move(body), std::move(content_type)};
}

// Added at the end, and handle() takes the first match, so counted faults for one path play in the
// order they were added.
void TestBackend::add_fault(const std::string& method, const std::string& path_prefix, Fault fault,
                            int times) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults.push_back({method, path_prefix, std::move(fault), times});
}

// Requests already sleeping or stalled hold their own copy of the fault and are not freed by this;
// release_stalls() does that for stalls.
void TestBackend::clear_faults() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults.clear();
}

void TestBackend::release_stalls() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    ++impl_->stall_generation;
  }
  impl_->stall_cv.notify_all();
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->recorded;
}

// An empty method or an empty prefix matches everything. Requests that met a fault are included,
// since handle() records them first.
std::vector<RecordedRequest> TestBackend::requests(const std::string& method,
                                                   const std::string& path_prefix) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if ((method.empty() || r.method == method) && r.path.rfind(path_prefix, 0) == 0)
      out.push_back(r);
  }
  return out;
}

std::size_t TestBackend::count(const std::string& method, const std::string& path_prefix) const {
  return requests(method, path_prefix).size();
}

std::size_t TestBackend::connection_count() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->peers.size();
}

// A connection still open afterwards counts again with its next request, because handle() adds the
// peer each time.
void TestBackend::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->recorded.clear();
  impl_->peers.clear();
}

// Reports the built-in definitions, not those of a running backend, so changes made by
// set_columns() or a seed's column_types do not show. An absent default, bound or reference is
// written as null and not left out.
json table_schema() {
  json out = json::object();
  for (const char* table : {"clients", "projects", "profiles", "sessions", "insights"}) {
    json columns = json::array();
    for (const auto& c : table_columns(table)) {
      const char* fallback = sql_default(c.fallback);
      columns.push_back(
          {{"name", c.name},
           {"type", sql_type(c.type)},
           {"not_null", c.not_null},
           {"default", fallback ? json(fallback) : json(nullptr)},
           {"one_of", c.one_of},
           {"min", c.min ? json(*c.min) : json(nullptr)},
           {"max", c.max ? json(*c.max) : json(nullptr)},
           {"references", c.references.empty() ? json(nullptr) : json(c.references)}});
    }
    out[table] = std::move(columns);
  }
  return out;
}

// Gives the names in table order; a caller can drop or add one and hand the list to set_columns().
std::vector<std::string> default_session_columns() {
  std::vector<std::string> out;
  for (const auto& c : table_columns("sessions")) out.push_back(c.name);
  return out;
}

// The ids link up as prepare_rows() demands: the project names the client, both have the user's id
// as owner, and the profile's id is that user's id. Settings not given here, such as the token
// lifetime, take the constructor's defaults.
json default_seed() {
  return json::parse(R"({
    "users": [
      {"id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", "email": "dev@example.com", "password": "correct horse"}
    ],
    "clients": [
      {"id": "c1000000-0000-4000-a000-000000000001", "user_id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",
       "name": "Acme", "hourly_rate": 80}
    ],
    "projects": [
      {"id": "d1000000-0000-4000-a000-000000000001", "user_id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",
       "name": "api", "client_id": "c1000000-0000-4000-a000-000000000001", "is_billable": true}
    ],
    "profiles": [
      {"id": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", "email": "dev@example.com", "default_hourly_rate": 75}
    ]
  })");
}

}  // namespace pemberlux::testing
