/*
 * Turns the debugger's byte stream into events and outgoing payloads into frames, with the hex and
 * escape conversions for what the payloads carry. The reader keeps its state between calls, so a
 * packet may arrive split over several feed() calls. Payloads leave the reader still escaped:
 * rsp_unescape() is a separate step for binary data, while rsp_frame() escapes by itself.
 */
#include "gdb/rsp.hpp"

#include <charconv>

namespace vsim::gdb {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void RspReader::feed(std::string_view bytes, std::vector<RspEvent>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
        } else if (c == '\x03') {
          out.push_back({RspEvent::Kind::Interrupt, {}});
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::Checksum1;
        } else {
          payload_ += c;
          // The sum covers the bytes as received, escapes included, because payload_ is not
          // unescaped here.
          sum_ += static_cast<unsigned char>(c);
        }
        break;
      case State::Checksum1:
        check_[0] = c;
        state_ = State::Checksum2;
        break;
      case State::Checksum2: {
        check_[1] = c;
        state_ = State::Idle;
        const int hi = hex_digit(check_[0]), lo = hex_digit(check_[1]);
        // Only the low eight bits count: "OK" sums to 0x4F + 0x4B = 0x9A, so both "#9a" and "#9A"
        // pass. A character that is no hex digit yields -1 and makes the packet bad.
        const bool good = hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum_ & 0xFF);
        out.push_back({good ? RspEvent::Kind::Packet : RspEvent::Kind::BadPacket, payload_});
        break;
      }
    }
  }
}

std::string rsp_frame(std::string_view payload) {
  std::string out = "$";
  unsigned sum = 0;
  for (const char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      sum += '}';
      // The receiver sums what is on the wire, so both the '}' and the changed byte enter the
      // checksum: '#' (0x23) goes out as 0x7D 0x03.
      const char e = static_cast<char>(c ^ 0x20);
      out += e;
      sum += static_cast<unsigned char>(e);
    } else {
      out += c;
      sum += static_cast<unsigned char>(c);
    }
  }
  out += '#';
  out += kHexDigits[(sum >> 4) & 0xF];
  out += kHexDigits[sum & 0xF];
  return out;
}

std::vector<std::uint8_t> rsp_unescape(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A '}' at the very end has no partner to undo and is kept as a plain byte.
    if (data[i] == '}' && i + 1 < data.size()) {
      out.push_back(static_cast<std::uint8_t>(data[++i] ^ 0x20));
    } else {
      out.push_back(static_cast<std::uint8_t>(data[i]));
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // from_chars stops quietly at the first foreign character, so the end check is what rejects
  // "12g"; err catches overflow such as "100000000".
  if (text.empty() || err != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vsim::gdb
