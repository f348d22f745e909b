// vornak-sim's gdb server driven by Debian's gdb-multiarch in batch mode, and its refusals of
// a broken or second debugger; the live control channel.
#include <gtest/gtest.h>

#include <regex>

#include "debug_test_support.hpp"

namespace {

using namespace debug_test;

struct GdbRun {
  int status;
  std::string output;
};

GdbRun run_gdb(int port, const std::string& name, const std::string& script) {
  const std::string script_file = scratch::path(name + ".gdb");
  std::ofstream(script_file) << script;
  const std::string out = scratch::path(name + ".gdbout");
  const std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'set confirm off' -ex 'target remote :" +
                          std::to_string(port) + "' -x '" + script_file + "' '" + firmware() + "' >'" +
                          out + "' 2>&1 </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out)};
}

// The values gdb printed as "$N = VALUE", in order.
std::vector<std::string> printed(const std::string& output) {
  std::vector<std::string> values;
  const std::regex re(R"(\$[0-9]+ = ([^\n]*))");
  for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it) values.push_back((*it)[1]);
  return values;
}

// The flashed image with a different greeting of the same length, as a rebuilt image.
std::string variant_image() {
  std::string elf = slurp(firmware());
  const std::string from = "Hello World !!!", to = "Hello from gdb!";
  const std::size_t at = elf.find(from);
  if (at == std::string::npos) throw std::runtime_error("no greeting in the image");
  elf.replace(at, from.size(), to);
  const std::string path = scratch::path("variant.elf");
  std::ofstream(path, std::ios::binary) << elf;
  return path;
}

TEST(Gdb, BreaksStepsWatchesReadsWithoutEffectsPressesLoadsAndDetaches) {
  SimProcess sim("session", {"--gdb", "0", "--gdb-wait", "--speed", "max", firmware()});
  const int port = sim.port_of("gdb server");
  ASSERT_GT(port, 0) << sim.err();
  const std::string variant = variant_image();
  const GdbRun g = run_gdb(port, "session", R"(
break monitor_acc
continue
print acc_x
print hi2c1
next
step
finish
watch acc_x
continue
delete
rwatch *(unsigned *)0x40005414
while ((*(unsigned *)0x40005414) & 2) == 0
  continue
end
delete
print/x *(unsigned *)0x40005414
print/x *(unsigned *)0x40005418
print/x *(unsigned *)0x40005414
monitor press
print/x *(unsigned *)0x40013C14
monitor bogus
load )" + variant + R"(
monitor reset
break monitor_acc
continue
detach
)");
  const std::string& o = g.output;
  EXPECT_NE(o.find("Breakpoint 1, monitor_acc ()"), std::string::npos) << o;
  EXPECT_NE(o.find("Instance = 0x40005400"), std::string::npos) << o;
  EXPECT_NE(o.find("acc_reg_read (reg="), std::string::npos) << o;
  // finish: back in the caller, on the line after the call.
  EXPECT_NE(o.find("monitor_acc () at", o.find("acc_reg_read (reg=")), std::string::npos) << o;
  EXPECT_NE(o.find("Hardware watchpoint 2: acc_x"), std::string::npos) << o;
  EXPECT_NE(o.find("Old value = 0\nNew value = "), std::string::npos) << o;
  EXPECT_NE(o.find("unknown command 'bogus'"), std::string::npos) << o;
  EXPECT_NE(o.find("Loading section .text"), std::string::npos) << o;
  EXPECT_NE(o.find("detached"), std::string::npos) << o;

  const std::vector<std::string> v = printed(o);
  ASSERT_GE(v.size(), 6u) << o;
  // acc_x, hi2c1, then SR1, SR2, SR1 with ADDR set, then EXTI PR after the press.
  const std::string sr1 = v[v.size() - 4], sr1_again = v[v.size() - 2];
  EXPECT_TRUE(std::stoul(sr1, nullptr, 16) & 2) << "SR1 " << sr1;
  EXPECT_EQ(sr1, sr1_again) << "reading SR1 then SR2 from gdb cleared ADDR";
  EXPECT_EQ(v.back(), "0x2000") << "EXTI PR after the press";

  // The loaded image greets with its own text; the board ran on after the detach.
  EXPECT_TRUE(eventually([&] { return sim.out().find("Hello from gdb!") != std::string::npos; })) << sim.out();
  const std::size_t lines = count(sim.out(), "\n");
  EXPECT_TRUE(eventually([&] { return count(sim.out(), "\n") > lines + 2; })) << "the board stopped after detach";
  EXPECT_TRUE(sim.running());
  sim.interrupt();
  EXPECT_EQ(sim.wait(), 130) << sim.err();
}

// The debugged run stops at breakpoints, steps, pauses on the wall clock and runs to the end
// of its duration (a stop of its own); its console and its trace are the undebugged run's.
TEST(Gdb, TimeStandsStillWhileHalted) {
  const std::vector<std::string> common = {"--duration", "120ms", "--speed", "max", firmware()};
  std::vector<std::string> plain = {"--trace", scratch::path("plain.trace")},
                           debugged = {"--trace", scratch::path("debugged.trace"), "--gdb", "0", "--gdb-wait"};
  plain.insert(plain.end(), common.begin(), common.end());
  debugged.insert(debugged.end(), common.begin(), common.end());

  SimProcess reference("plain", plain);
  ASSERT_EQ(reference.wait(), 0) << reference.err();

  SimProcess sim("debugged", debugged);
  const int port = sim.port_of("gdb server");
  ASSERT_GT(port, 0) << sim.err();
  const GdbRun g = run_gdb(port, "frozen", R"(
break monitor_acc
continue
stepi 40
shell sleep 0.3
continue
next
next
finish
delete
break my_wait
continue
shell sleep 0.3
delete
continue
continue
)");
  EXPECT_NE(g.output.find("SIGXCPU"), std::string::npos) << g.output;
  EXPECT_NE(g.output.find("exited normally"), std::string::npos) << g.output;
  ASSERT_EQ(sim.wait(), 0) << sim.err();

  EXPECT_EQ(sim.out(), reference.out());
  const std::string a = slurp(scratch::path("plain.trace")), b = slurp(scratch::path("debugged.trace"));
  EXPECT_GT(count(a, "\n"), 100u);
  EXPECT_TRUE(a == b) << "the traces differ; first difference at byte "
                      << std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
}

TEST(Gdb, StopsOnAViolationAndOnFaultHandlerEntry) {
  SimProcess sim("faults", {"--gdb", "0", "--gdb-wait", "--break-on-violation", "--speed", "max", firmware()});
  const int port = sim.port_of("gdb server");
  ASSERT_GT(port, 0) << sim.err();
  // APB1ENR cleared: the next I2C1 access is made with its clock off. Then a jump to an
  // address nothing answers: the fetch faults and HardFault is entered.
  const GdbRun g = run_gdb(port, "faults", R"(
break monitor_acc
continue
delete
set *(unsigned *)0x40023840 = 0
continue
monitor why
set $pc = 0x30000000
continue
monitor why
kill
)");
  const std::string& o = g.output;
  EXPECT_NE(o.find("vornak-sim: violation"), std::string::npos) << o;
  EXPECT_NE(o.find("clock off"), std::string::npos) << o;
  EXPECT_NE(o.find("Program received signal SIGSEGV"), std::string::npos) << o;
  EXPECT_NE(o.find("HardFault entered"), std::string::npos) << o;
  EXPECT_NE(o.find("HardFault_Handler"), std::string::npos) << o;
  EXPECT_EQ(sim.wait(), 0) << sim.err();
}

TEST(Gdb, RefusesABrokenOrSecondDebuggerAndTheBoardRunsOn) {
  SimProcess sim("refusals", {"--gdb", "0", "--speed", "max", firmware()});
  const int port = sim.port_of("gdb server");
  ASSERT_GT(port, 0) << sim.err();

  {
    Client first(port);
    first.send(packet("qSupported"));
    EXPECT_NE(first.receive_until("#").find("PacketSize="), std::string::npos);
    // A second debugger while the first is attached.
    Client second(port);
    const std::string refusal = second.receive_until("#");
    EXPECT_NE(refusal.find("$E.vornak-sim: another debugger is attached"), std::string::npos) << refusal;
    second.receive_until("never", 2);
    EXPECT_TRUE(second.closed_by_peer());
    // A malformed packet (its checksum right) and a damaged one (checksum wrong).
    first.send(packet("mzz,4"));
    EXPECT_NE(first.receive_until("E.malformed m packet").find("E.malformed m packet"), std::string::npos);
    first.send("$g#00");
    EXPECT_NE(first.receive_until("-").find('-'), std::string::npos);
    // The first debugger still works: it lets the board run and halts it with Ctrl-C.
    first.send(packet("c"));
    first.receive_until("never", 0.2);
    first.send("\x03");
    EXPECT_NE(first.receive_until("$T02").find("$T02"), std::string::npos);
    // Then it lets the board run again and vanishes mid-packet.
    first.send(packet("c"));
    first.receive_until("never", 0.3);  // what is left unread would turn the close into a reset
    first.send("$m2000");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(eventually([&] { return sim.err().find("in the middle of a packet; the board runs on") != std::string::npos; }))
      << sim.err();
  const std::size_t lines = count(sim.out(), "\n");
  EXPECT_TRUE(eventually([&] { return count(sim.out(), "\n") > lines + 2; })) << "the board stopped";

  // A new debugger may attach after the broken one.
  Client again(port);
  again.send(packet("?"));
  EXPECT_NE(again.receive_until("#").find("$T05"), std::string::npos);
  sim.interrupt();
  EXPECT_EQ(sim.wait(), 130);
}

TEST(Control, StdinAndTcpLinesDriveTheRunningBoard) {
  SimProcess sim("control", {"--control", "tcp:0", "--speed", "max", firmware()});
  const int port = sim.port_of("control channel");
  ASSERT_GT(port, 0) << sim.err();
  ASSERT_TRUE(eventually([&] { return sim.out().find("Hello World !!!") != std::string::npos; }));

  Client tcp(port);
  tcp.send("sample 1000 -2000 0x7fff\n");
  EXPECT_NE(tcp.receive_until("\n").find("sample 1000 -2000 32767"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return sim.out().find(" 1000 ,  -2000 ,  32767 , ") != std::string::npos; }))
      << sim.out().substr(0, 400);

  sim.send_line("trace on");
  sim.send_line("press 20ms");
  sim.send_line("sample 1 2");
  sim.send_line("frobnicate");
  EXPECT_TRUE(eventually([&] {
    const std::string e = sim.err();
    return e.find("B1       pressed") != std::string::npos && e.find("B1       released") != std::string::npos;
  })) << sim.err();
  sim.send_line("trace off");
  const std::string e = sim.err();
  EXPECT_NE(e.find("usage: sample X Y Z"), std::string::npos) << e;
  EXPECT_NE(e.find("unknown command 'frobnicate' (try help)"), std::string::npos) << e;

  tcp.send("time\n");
  EXPECT_NE(tcp.receive_until("instructions").find(" virtual, "), std::string::npos);
  const std::size_t lines = count(sim.out(), "\n");
  EXPECT_TRUE(eventually([&] { return count(sim.out(), "\n") > lines + 2; })) << "the board stopped";
  sim.interrupt();
  EXPECT_EQ(sim.wait(), 130) << sim.err();
}

}  // namespace
