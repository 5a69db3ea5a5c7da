// A stand-in for the worker in the broker's tests: exits with the code
// written in the file "exit-code" of its working folder (the folder of its
// program, where the broker starts it), or waits to be killed when there
// is none.
#include <unistd.h>

#include <fstream>

int main() {
  std::ifstream in("exit-code");
  int code = 0;
  if (in >> code) return code;
  for (;;) ::pause();
}
