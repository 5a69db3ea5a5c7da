// Runs a program under the parts of the service unit's sandbox that need a
// system call filter, as systemd would apply them without systemd:
//   unit_sandbox <file of allowed system call names, one a line> -- <program> [args...]
// Every call not named fails with EPERM (SystemCallFilter= with
// SystemCallErrorNumber=EPERM), write+execute memory is refused
// (MemoryDenyWriteExecute=) and the umask is 0077 (UMask=). The bounding
// set, no_new_privs and the private network come from setpriv and unshare
// around it.
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fputs("usage: unit_sandbox <system calls file> -- <program> [args...]\n", stderr);
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!filter) return 3;
  std::ifstream names(argv[1]);
  std::string name;
  int allowed = 0;
  while (std::getline(names, name)) {
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 0) != 0) return 4;
    ++allowed;
  }
  if (allowed == 0) return 5;
  if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0) {
    std::perror("unit_sandbox: PR_SET_MDWE");
    return 6;
  }
  ::umask(077);
  if (seccomp_load(filter) != 0) return 7;
  ::execv(argv[3], argv + 3);
  std::perror("unit_sandbox: execv");
  return 127;
}
