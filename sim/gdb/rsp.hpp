// The framing of gdb's remote serial protocol: `$payload#cs` packets with a two-digit
// checksum, `+`/`-` acknowledgements, the 0x03 interrupt byte, and `}`-escaped binary data.
//
// Written here rather than taken from a library: Debian packages no library for the server
// side of the protocol, and the framing is a page of code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vsim::gdb {

struct RspEvent {
  enum class Kind : std::uint8_t {
    Packet,     // a complete packet with a good checksum: payload (escapes kept)
    Interrupt,  // 0x03 outside a packet (Ctrl-C in gdb)
    BadPacket,  // a complete packet whose checksum does not match: payload
  } kind;
  std::string payload;
};

// Splits the byte stream from the debugger into events. Acknowledgements and stray bytes
// between packets are dropped.
class RspReader {
 public:
  void feed(std::string_view bytes, std::vector<RspEvent>& out);
  // True while a packet has started but not ended (the debugger went away mid-packet if the
  // connection closes now).
  bool inside_packet() const noexcept { return state_ != State::Idle; }

 private:
  enum class State : std::uint8_t { Idle, Payload, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string payload_;
  unsigned sum_ = 0;
  char check_[2] = {};
};

// "$payload#cs" with '#', '$', '}' and '*' in the payload escaped.
std::string rsp_frame(std::string_view payload);

// Binary data of X, vFlashWrite: undoes the `}` escapes.
std::vector<std::uint8_t> rsp_unescape(std::string_view data);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Empty when `hex` is not an even number of hex digits.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hexadecimal number (no prefix); empty when it is not one or exceeds 32 bits.
std::optional<std::uint32_t> parse_hex32(std::string_view text);

}  // namespace vsim::gdb
