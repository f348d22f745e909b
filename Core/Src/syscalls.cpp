// System calls through which newlib's stream layer reaches the single device of this board,
// the serial console: every descriptor is an interactive character device that cannot seek,
// cannot be closed and has no input unless a character source is linked in.
#include <sys/stat.h>

extern "C" {

// Optional character source. Left undefined, the weak reference resolves to address 0.
int __io_getchar(void) __attribute__((weak));

int _read(int file, char *ptr, int len) __attribute__((weak));
int _close(int file);
int _fstat(int file, struct stat *st);
int _isatty(int file);
int _lseek(int file, int ptr, int dir);

int _read(int, char *ptr, int len)
{
  // Calling the missing source would branch to address 0; report end of input instead.
  if (__io_getchar == nullptr) {
    return 0;
  }
  for (int DataIdx = 0; DataIdx < len; DataIdx++) {
    ptr[DataIdx] = static_cast<char>(__io_getchar());
  }
  return len;
}

int _close(int)
{
  return -1;
}

// newlib reads only st_mode; a character device makes standard output line-buffered.
int _fstat(int, struct stat *st)
{
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int)
{
  return 1;
}

int _lseek(int, int, int)
{
  return 0;
}

}  // extern "C"
