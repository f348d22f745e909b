/*
 * Turns the text form of a fault into a Fault that a scenario or a live injection can use. The
 * parser cuts the text into a kind name, a value and a when part, finds the name in a table, and
 * lets that row decide which parts are allowed or required and how they are read. Errors name the
 * whole text, including those that come from the number parsers. The table and the help text are
 * separate, so a new kind needs an entry in both, and a case in Board::inject.
 */
#include "fault_spec.hpp"

#include <string>

#include "core/text.hpp"

namespace vsim {

namespace {

constexpr std::string_view kHelp =
    "  absent                        the accelerometer never acknowledges its address\n"
    "  nack-address[@N]              the write address 0xD4 is not acknowledged\n"
    "  nack-register[=REG][@N]       the register-number byte (REG only) is not acknowledged\n"
    "  nack-data[=REG][@N]           a data byte written (to REG only) is not acknowledged\n"
    "  nack-read-address[=REG][@N]   the write phase is accepted, the read address 0xD5 is not\n"
    "  scl-low[@TIME]                the accelerometer holds SCL low for ever from TIME (default 0)\n"
    "  stretch=TIME[@N]              the accelerometer holds SCL low for TIME before each byte it sends\n"
    "  bus-busy[@TIME]               SDA held low from TIME (default 0): the bus never becomes free\n"
    "  pll-no-lock                   the PLL never reports lock\n"
    "  busy-lockup[@TIME]            I2C1's BUSY flag sticks from TIME (default 0), SWRST does not clear it\n"
    "N: the bus transaction, counting from 1 (the identity read is the first); without @N\n"
    "every transaction is hit. REG: a byte, 0x29 or 41. TIME: a virtual time with its unit\n"
    "(1200ms, 1.5s).\n";

// What each kind takes after its name.
enum class Value : std::uint8_t { None, OptionalRegister, RequiredTime };
enum class When : std::uint8_t { None, Transaction, Time };

struct KindSyntax {
  std::string_view name;
  Fault::Kind kind;
  Value value;
  When when;
};

// Names are compared whole and must stay unique, because the lookup goes through the entire table
// and keeps the last match.
constexpr KindSyntax kKinds[] = {
    {"absent", Fault::Kind::Absent, Value::None, When::None},
    {"nack-address", Fault::Kind::NackAddress, Value::None, When::Transaction},
    {"nack-register", Fault::Kind::NackRegister, Value::OptionalRegister, When::Transaction},
    {"nack-data", Fault::Kind::NackData, Value::OptionalRegister, When::Transaction},
    {"nack-read-address", Fault::Kind::NackReadAddress, Value::OptionalRegister, When::Transaction},
    {"scl-low", Fault::Kind::SclLow, Value::None, When::Time},
    {"stretch", Fault::Kind::Stretch, Value::RequiredTime, When::Transaction},
    {"bus-busy", Fault::Kind::BusBusy, Value::None, When::Time},
    {"pll-no-lock", Fault::Kind::PllNoLock, Value::None, When::None},
    {"busy-lockup", Fault::Kind::BusyLockup, Value::None, When::Time},
};

std::string known_kinds() {
  std::string all;
  for (const KindSyntax& k : kKinds) all += (all.empty() ? "" : ", ") + std::string(k.name);
  return all;
}

}  // namespace

Fault parse_fault_spec(std::string_view text) {
  // Builds the exception without throwing it, so each caller writes the throw itself and the end
  // of the path stays visible there.
  const auto reject = [text](const std::string& why) -> ValueTextError {
    return ValueTextError("bad fault " + quote(text) + ": " + why);
  };

  std::string_view rest = text, value, when;
  // Kept apart from the views because an empty part still counts as given: "absent=" has an empty
  // value and is refused, while "absent" is accepted.
  bool has_value = false, has_when = false;
  // The when part must be cut off before the value. "stretch=50us@3" first gives when "3" and rest
  // "stretch=50us", then value "50us" and rest "stretch"; cutting at '=' first would leave
  // "50us@3" as the value.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    when = rest.substr(at + 1);
    rest = rest.substr(0, at);
    has_when = true;
  }
  if (const auto eq = rest.find('='); eq != std::string_view::npos) {
    value = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
    has_value = true;
  }

  const KindSyntax* syntax = nullptr;
  for (const KindSyntax& k : kKinds)
    if (k.name == rest) syntax = &k;
  if (!syntax) throw reject("unknown kind " + quote(rest) + " (known: " + known_kinds() + ")");

  // Positional, so it depends on the member order of Fault. Without @TIME the start stays 0, and
  // "scl-low" holds the line from the beginning of virtual time.
  Fault f{syntax->kind, {}, {}, 0, 0, std::string(text)};
  try {
    switch (syntax->value) {
      case Value::None:
        if (has_value) throw reject(std::string(rest) + " takes no =value");
        break;
      case Value::OptionalRegister:
        if (has_value) f.reg = parse_byte(value, "register");
        break;
      case Value::RequiredTime:
        if (!has_value) throw reject(std::string(rest) + " needs =TIME, e.g. " + std::string(rest) + "=50us");
        f.stretch = parse_time(value);
        break;
    }
    switch (syntax->when) {
      case When::None:
        if (has_when) throw reject(std::string(rest) + " takes no @");
        break;
      case When::Transaction:
        if (has_when)
          f.transaction = static_cast<std::uint32_t>(parse_count(when, "transaction number", 1, 0xFFFFFFFFu));
        break;
      case When::Time:
        if (has_when) f.from = parse_time(when);
        break;
    }
  } catch (const ValueTextError& e) {
    // A bad number inside the fault: keep the inner reason, name the whole fault.
    const std::string inner = e.what();
    // Errors from reject inside the try also land here and already carry the prefix. They go on
    // unchanged; wrapping the one for "absent=1" again would quote the fault twice.
    if (inner.rfind("bad fault", 0) == 0) throw;
    throw reject(inner);
  }
  return f;
}

std::string_view fault_spec_help() { return kHelp; }

}  // namespace vsim
