/*
 * Loads timestamped readings from text and answers which one holds at a given time. load screens
 * the path by file type and size, then hands the open stream to parse, which reads the whole text,
 * checks the header and turns each further non-blank line into a row. Bad input throws
 * SampleFileError, so parse returns only a non-empty list with strictly rising times, the order
 * the binary search in at relies on.
 */
#include "csv_samples.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

#include <sys/stat.h>

#include "core/text.hpp"

namespace vsim {

namespace {

constexpr std::string_view kHeader = "time_ms,x,y,z";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Splits at commas; the fields are trimmed.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into the caller's text. A trailing comma yields an empty last field, so
  // "5,1,2," gives four fields and "5,1,2,3," five.
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = line.find(',');
    fields.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

// The whole field must be consumed: from_chars stops at the point in "12.5", so ptr falls short of
// end. It takes no plus sign, and no minus sign for an unsigned Int.
template <typename Int>
bool parse_int(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

}  // namespace

CsvSamples CsvSamples::load(const std::string& path) {
  const std::string name = quote(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw SampleFileError("cannot open sample file " + name + ": " + std::strerror(errno));
  // A directory opens and reads as empty, and a device such as /dev/zero never ends: say what
  // the path is instead. Pipes are read like files, within the same size bound.
  if (S_ISDIR(st.st_mode)) throw SampleFileError("sample file " + name + " is a directory");
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw SampleFileError("sample file " + name + " is a device or socket, not a file");
  // Pipes skip this test, since st_size does not tell what they will deliver; parse bounds them
  // while reading.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    throw SampleFileError("sample file " + name + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                          std::to_string(kMaxFileBytes >> 20) + " MiB a sample file may have");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SampleFileError("cannot open sample file " + name + ": " + std::strerror(errno));
  return parse(in, path);
}

CsvSamples CsvSamples::parse(std::istream& in, const std::string& origin) {
  const std::string name = printable(origin);
  // Read up to one byte past the bound, so a file that grows (or a pipe) cannot exceed it unseen.
  std::string text;
  char chunk[1 << 16];
  // The final short read sets failbit, but gcount still reports its bytes, so they are appended;
  // the next read then yields 0 and ends the loop. At most one chunk lands past the bound.
  while (text.size() <= kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw SampleFileError("cannot read sample file " + quote(origin));
  if (text.size() > kMaxFileBytes)
    throw SampleFileError("sample file " + quote(origin) + " is more than the " + std::to_string(kMaxFileBytes >> 20) +
                          " MiB a sample file may have");
  std::string_view rest = text;
  // Spreadsheet programs start their UTF-8 exports with a byte-order mark.
  if (rest.starts_with(kUtf8Bom)) rest.remove_prefix(kUtf8Bom.size());

  std::vector<Row> rows;
  unsigned line_no = 0;
  bool header_seen = false;
  const auto fail = [&](const std::string& why) {
    return SampleFileError(name + ":" + std::to_string(line_no) + ": " + why);
  };

  while (!rest.empty()) {
    // Counted before blank lines are skipped, so messages match the file's own numbering.
    ++line_no;
    // Lines end in LF, CR LF or a lone CR (old Mac exports).
    const std::size_t cut = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, cut);
    // With CR LF both characters go at once; removing one would count an extra blank line and
    // shift later line numbers.
    if (cut == std::string_view::npos) rest = {};
    else rest.remove_prefix(cut + (rest.compare(cut, 2, "\r\n") == 0 ? 2 : 1));
    if (trim(line).empty()) continue;

    const std::vector<std::string_view> fields = fields_of(line);
    if (!header_seen) {
      std::string joined;
      for (std::string_view f : fields) joined += (joined.empty() ? "" : ",") + std::string(f);
      if (joined != kHeader)
        throw fail("the first line must be the header '" + std::string(kHeader) + "', found " + quote(trim(line)));
      header_seen = true;
      continue;
    }
    if (fields.size() != 4)
      throw fail("expected 4 fields (time_ms,x,y,z), found " + std::to_string(fields.size()));

    std::uint64_t time_ms = 0;
    // The quotient bound keeps time_ms times kPicosPerMs from passing kNever.
    if (!parse_int(fields[0], time_ms) || time_ms > kNever / kPicosPerMs)
      throw fail("time " + quote(fields[0]) + " is not a whole number of milliseconds");
    std::int16_t axis[3];
    static constexpr const char* kAxis[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      // Wider than the 16-bit target, so 40000 parses and gets the range message below instead of
      // wrapping in the cast.
      long value = 0;
      if (!parse_int(fields[i + 1], value))
        throw fail(std::string(kAxis[i]) + " " + quote(fields[i + 1]) + " is not an integer");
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
  if (!header_seen) throw SampleFileError(name + ": empty file: the header '" + std::string(kHeader) + "' is missing");
  if (rows.empty()) throw SampleFileError(name + ": no sample rows after the header");
  return CsvSamples(std::move(rows));
}

AccelSample CsvSamples::at(Time t) const {
  // The last row whose time is not after t.
  const auto next = std::upper_bound(rows_.begin(), rows_.end(), t,
                                     [](Time when, const Row& r) { return when < r.time; });
  // With rows at 10 and 20 ms, 15 finds the 20 ms row and steps back to 10; 20 itself finds the
  // end and gives the 20 ms row. A time before the first row has nothing to step back to.
  if (next == rows_.begin()) return AccelSample{};
  return std::prev(next)->sample;
}

}  // namespace vsim
