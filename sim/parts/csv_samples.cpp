#include "csv_samples.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

namespace vsim {

namespace {

constexpr std::string_view kHeader = "time_ms,x,y,z";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Splits at commas; the fields are trimmed.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = line.find(',');
    fields.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

template <typename Int>
bool parse_int(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

}  // namespace

CsvSamples CsvSamples::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw SampleFileError("cannot open sample file '" + path + "': " + std::strerror(errno));
  return parse(in, path);
}

CsvSamples CsvSamples::parse(std::istream& in, const std::string& origin) {
  std::vector<Row> rows;
  std::string raw;
  unsigned line_no = 0;
  bool header_seen = false;
  const auto fail = [&](const std::string& why) {
    return SampleFileError(origin + ":" + std::to_string(line_no) + ": " + why);
  };

  while (std::getline(in, raw)) {
    ++line_no;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;

    const std::vector<std::string_view> fields = fields_of(line);
    if (!header_seen) {
      std::string joined;
      for (std::string_view f : fields) joined += (joined.empty() ? "" : ",") + std::string(f);
      if (joined != kHeader)
        throw fail("the first line must be the header '" + std::string(kHeader) + "', found '" +
                   std::string(trim(line)) + "'");
      header_seen = true;
      continue;
    }
    if (fields.size() != 4)
      throw fail("expected 4 fields (time_ms,x,y,z), found " + std::to_string(fields.size()));

    std::uint64_t time_ms = 0;
    if (!parse_int(fields[0], time_ms) || time_ms > kNever / kPicosPerMs)
      throw fail("time '" + std::string(fields[0]) + "' is not a whole number of milliseconds");
    std::int16_t axis[3];
    static constexpr const char* kAxis[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      long value = 0;
      if (!parse_int(fields[i + 1], value))
        throw fail(std::string(kAxis[i]) + " '" + std::string(fields[i + 1]) + "' is not an integer");
      if (value < -32768 || value > 32767)
        throw fail(std::string(kAxis[i]) + " " + std::to_string(value) + " is outside -32768..32767");
      axis[i] = static_cast<std::int16_t>(value);
    }
    const Time t = ms(time_ms);
    if (!rows.empty() && t <= rows.back().time)
      throw fail("time " + std::to_string(time_ms) + " ms is not after the previous row (" +
                 std::to_string(rows.back().time / kPicosPerMs) + " ms)");
    rows.push_back({t, {axis[0], axis[1], axis[2]}});
  }
  if (!header_seen) throw SampleFileError(origin + ": empty file: the header '" + std::string(kHeader) + "' is missing");
  if (rows.empty()) throw SampleFileError(origin + ": no sample rows after the header");
  return CsvSamples(std::move(rows));
}

AccelSample CsvSamples::at(Time t) const {
  // The last row whose time is not after t.
  const auto next = std::upper_bound(rows_.begin(), rows_.end(), t,
                                     [](Time when, const Row& r) { return when < r.time; });
  if (next == rows_.begin()) return AccelSample{};
  return std::prev(next)->sample;
}

}  // namespace vsim
