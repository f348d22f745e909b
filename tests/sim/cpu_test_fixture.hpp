// Small Thumb programs for the core's tests, assembled at test time with the cross binutils.
//
// A program is plain assembly. The fixture adds the vector table at 0x08000000: word 0 is
// the initial MSP (0x20018000), word 1 `reset`, and every other vector points to the
// handler of that name if the program defines it, else to `unexpected`, a `bkpt #0xEE`
// that stops the run, so an exception nobody expected is visible as a Bkpt stop there.
//
// Handler names: nmi_handler (2), hardfault_handler (3), memmanage_handler (4),
// busfault_handler (5), usagefault_handler (6), svc_handler (11), pendsv_handler (14),
// systick_handler (15), irqN_handler (16 + N).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/instances.hpp"
#include "core/cpu.hpp"
#include "scratch_dir.hpp"

namespace vsim::testing {

struct Program {
  std::vector<std::uint8_t> image;
  std::map<std::string, std::uint32_t> symbols;

  std::uint32_t at(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
    return it->second & ~1u;
  }
};

inline std::string vector_name(unsigned n) {
  switch (n) {
    case 1: return "reset";
    case 2: return "nmi_handler";
    case 3: return "hardfault_handler";
    case 4: return "memmanage_handler";
    case 5: return "busfault_handler";
    case 6: return "usagefault_handler";
    case 11: return "svc_handler";
    case 14: return "pendsv_handler";
    case 15: return "systick_handler";
    default: return n >= 16 ? "irq" + std::to_string(n - 16) + "_handler" : "";
  }
}

inline Program assemble(const std::string& body) {
  const scratch::Dir scratch;
  const std::filesystem::path& dir = scratch.path();

  std::string program = body;
  std::ostringstream src;
  src << ".syntax unified\n.cpu cortex-m4\n.fpu fpv4-sp-d16\n.thumb\n"
      << ".section .vectors, \"a\"\n.word 0x20018000\n";
  for (unsigned n = 1; n < exc::kCount; ++n) {
    const std::string name = vector_name(n);
    const std::regex label("(^|\\n)\\s*" + name + ":");
    if (!name.empty() && std::regex_search(program, label)) {
      // Thumb functions: their addresses carry bit 0 in the table.
      program = std::regex_replace(program, label, "$1.thumb_func\n" + name + ":");
      src << ".word " << name << "\n";
    } else {
      src << ".word unexpected\n";
    }
  }
  src << ".text\n.thumb_func\nunexpected:\n  bkpt #0xEE\n  b unexpected\n" << program << "\n";

  { std::ofstream(dir / "p.s") << src.str(); }
  { std::ofstream(dir / "p.ld") << "SECTIONS { . = 0x08000000; .text : { *(.vectors) *(.text*) *(.rodata*) } }\n"; }
  const std::string d = dir.string();
  const std::string cmd = "arm-none-eabi-as -o " + d + "/p.o " + d + "/p.s 2>" + d + "/err && " +
                          "arm-none-eabi-ld -T " + d + "/p.ld -o " + d + "/p.elf " + d + "/p.o 2>>" + d +
                          "/err && arm-none-eabi-objcopy -O binary " + d + "/p.elf " + d + "/p.bin && " +
                          "arm-none-eabi-nm " + d + "/p.elf > " + d + "/p.sym";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(dir / "err");
    throw std::runtime_error("assembling the fixture failed:\n" +
                             std::string(std::istreambuf_iterator<char>(e), {}));
  }
  Program p;
  std::ifstream bin(dir / "p.bin", std::ios::binary);
  p.image.assign(std::istreambuf_iterator<char>(bin), {});
  std::ifstream sym(dir / "p.sym");
  std::string addr, type, name;
  while (sym >> addr >> type >> name) p.symbols[name] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  return p;
}

// A core with a program in flash, reset and ready to run.
struct Machine {
  Scheduler scheduler;
  ViolationLog violations;
  Cpu cpu{scheduler, violations, chip_instances().scs};
  Program program;

  explicit Machine(const std::string& body) : program(assemble(body)) {
    cpu.load_flash(program.image);
    cpu.reset();
  }
  std::uint32_t at(const std::string& name) const { return program.at(name); }
  RunResult run_until(Time t) { return cpu.run(t); }
  // Runs until the instruction at `label` is about to execute.
  RunResult run_to(const std::string& label, Time limit = ms(100)) {
    cpu.add_breakpoint(at(label));
    RunResult r = cpu.run(limit);
    cpu.remove_breakpoint(at(label));
    return r;
  }
  std::uint32_t word(std::uint32_t address) { return cpu.read32(address); }
};

// A device that records every write with its time and answers reads from a register array.
class RecordingDevice : public MmioDevice {
 public:
  struct Write {
    Time time;
    std::uint32_t offset;
    std::uint32_t value;
    bool operator==(const Write&) const = default;
  };
  RecordingDevice(Scheduler& s, ViolationLog& log) : MmioDevice(Instance{"TESTDEV"}, {}, log, s), scheduler_(s) {}
  std::uint32_t serve_read(std::uint32_t offset, unsigned) override { return regs_[(offset / 4) % 16]; }
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    writes.push_back({scheduler_.now(), offset, value});
    regs_[(offset / 4) % 16] = value;
    touch();
  }
  void reset() override {
    for (std::uint32_t& r : regs_) r = 0;
    touch();
  }
  // From the test side (an event, not a bus access).
  void set(std::uint32_t offset, std::uint32_t value) {
    regs_[(offset / 4) % 16] = value;
    touch();
  }
  std::vector<Write> writes;

 private:
  Scheduler& scheduler_;
  std::uint32_t regs_[16] = {};
};

}  // namespace vsim::testing
