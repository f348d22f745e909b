#include "core/vcd_writer.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/text.hpp"

namespace vsim {
namespace {

// Identifiers a, b, ..., z, aa, ab, ...: letters only, which every VCD reader accepts.
std::string identifier(std::size_t index) {
  std::string id;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    id.insert(id.begin(), static_cast<char>('a' + (n - 1) % 26));
  return id;
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isgraph(c)) return false;
  return true;
}

}  // namespace

struct VcdWriter::State {
  struct Signal {
    std::string name;
    std::string id;
    bool level;
  };

  std::FILE* file = nullptr;
  std::string path;
  std::vector<Signal> signals;
  bool header_written = false;
  std::string error;  // the first write failure; nothing more is written after it
  std::uint64_t last_ns = 0;
  std::string buffer;

  void append_timestamp(std::uint64_t ns) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, ns);
    buffer += '#';
    buffer.append(digits, r.ptr);
    buffer += '\n';
  }

  void append_value(const Signal& s, bool level) {
    buffer += level ? '1' : '0';
    buffer += s.id;
    buffer += '\n';
  }

  void write_header() {
    buffer += "$version vornak-sim $end\n$timescale 1 ns $end\n$scope module vornak $end\n";
    for (const Signal& s : signals) buffer += "$var wire 1 " + s.id + " " + s.name + " $end\n";
    buffer += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Signal& s : signals) append_value(s, s.level);
    buffer += "$end\n";
    header_written = true;
    last_ns = 0;
  }

  void fail_with_errno() {
    if (error.empty()) error = "cannot write the VCD file " + quote(path) + ": " + std::strerror(errno);
  }

  // Hands the buffer to the file; `to_disk` also empties the C library's buffer, so a reader
  // of the file (or a run ended by a signal) sees every change so far.
  void flush(bool to_disk) {
    if (!error.empty()) {
      buffer.clear();
      return;
    }
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) fail_with_errno();
    buffer.clear();
    if (to_disk && error.empty() && std::fflush(file) != 0) fail_with_errno();
  }

  void change(std::size_t index, bool level, Time t) {
    if (!file) return;
    std::uint64_t ns = t / kPicosPerNs;
    Signal& s = signals[index];
    if (!header_written) {
      // Everything settled at time 0 (reset levels, set-up) is the initial state.
      if (ns == 0) {
        s.level = level;
        return;
      }
      write_header();
    }
    // Timestamps must not go backwards; a late report joins the current timestamp.
    if (ns < last_ns) ns = last_ns;
    if (ns != last_ns) {
      append_timestamp(ns);
      last_ns = ns;
    }
    append_value(s, level);
    if (buffer.size() >= kFlushThreshold) flush(false);
  }
};

VcdWriter::VcdWriter(const std::string& path) : state_(std::make_shared<State>()) {
  state_->path = path;
  state_->file = std::fopen(path.c_str(), "w");
  if (!state_->file)
    throw std::runtime_error("cannot open the VCD file " + quote(path) + " for writing: " + std::strerror(errno));
}

VcdWriter::~VcdWriter() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; close() explicitly to see write errors.
  }
}

void VcdWriter::add(Net& net, std::string display_name) {
  if (!valid_name(display_name))
    throw std::invalid_argument("VCD signal name must be one word without spaces: '" +
                                display_name + "'");
  if (!state_->file) throw std::logic_error("VCD file already closed");
  if (state_->header_written)
    throw std::logic_error("VCD signal '" + display_name +
                           "' added after the first change: add every net before running");
  const std::size_t index = state_->signals.size();
  state_->signals.push_back(State::Signal{std::move(display_name), identifier(index), net.level()});
  net.on_change([state = state_, index](bool level, Time t) { state->change(index, level, t); });
}

bool VcdWriter::is_open() const noexcept { return state_->file != nullptr; }

void VcdWriter::close(Time end) {
  State& s = *state_;
  if (!s.file) return;
  if (!s.header_written) s.write_header();
  const std::uint64_t end_ns = end / kPicosPerNs;
  if (end_ns > s.last_ns) s.append_timestamp(end_ns);
  s.flush(true);
  if (std::fclose(s.file) != 0) s.fail_with_errno();
  s.file = nullptr;
  if (!s.error.empty()) throw std::runtime_error(s.error);
}

void VcdWriter::flush() {
  if (state_->file && state_->header_written) state_->flush(true);
}

std::size_t VcdWriter::buffered() const noexcept { return state_->buffer.size(); }

const std::string& VcdWriter::error() const noexcept { return state_->error; }

}  // namespace vsim
