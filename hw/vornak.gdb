# gdb set-up for the board behind port 3333: the real board's OpenOCD (`debug-server` target)
# or the simulated one (`vornak-sim --gdb 3333 IMAGE`). Only commands both servers answer
# belong here. Use: gdb-multiarch -x hw/vornak.gdb build/firmware-debug/vornak.elf
set confirm off
set pagination off
target remote localhost:3333
