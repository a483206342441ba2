// The floor of runtarn's idle and start-up cost: the bench links this with
// exactly runtarn's shared libraries, so that it pays their loading,
// relocation and initialisation and nothing else.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    static constexpr char kVersion[] = "floor\n";
    return ::write(STDOUT_FILENO, kVersion, sizeof kVersion - 1) == sizeof kVersion - 1 ? 0 : 1;
  }
  for (;;) ::pause();
}
